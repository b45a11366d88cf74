/*
 * Pins the exact results of checkMetricName, splitName, familyOf and addLabel on literal names.
 * The checker and addLabel run over tables, where SCOPED_TRACE names the row in a failure, and the
 * two splitting functions on a few names each. Several inputs put braces, commas, equals signs or
 * quotes inside label values, where they must not be taken for syntax. Error texts are compared
 * whole, so a change of wording or of quoting fails here too.
 */
#include "metrics/metric_name.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace metrics {
namespace {

// A row that breaks several rules shows their order: `9a{b="c"` has a bad family and no closing
// brace, and only the family is reported.
TEST(CheckMetricName, returnsTheFirstBrokenRule) {
  struct Row {
    const char* name;
    std::string input;
    std::optional<std::string> want;
  };
  const std::nullopt_t ok = std::nullopt;
  // For an unterminated value the tail starts behind the last quote passed over: in `a{b="c\"d}`
  // the escaped quote is skipped, leaving `d`. In `a{b="c\\"d"}` the two backslashes pair up, so
  // the second quote closes the value and `d"` is found where a comma belongs.
  const Row rows[] = {
      {"plain", "requests_total", ok},
      {"dots, colons and digits", "a:b.c_D9", ok},
      {"leading dot", ".x", ok},
      {"leading colon", ":x", ok},
      {"labels", R"(requests_duration_seconds{path="/foobar/baz"})", ok},
      {"empty label part", "a{}", ok},
      {"two labels", R"(a{b="c",d="e"})", ok},
      {"spaces after a comma", R"(a{b="c",   d="e"})", ok},
      {"label name with dots and colons", R"(a{b.c:d="x"})", ok},
      {"escaped quote in value", R"(a{b="c\"d"})", ok},
      {"escaped backslash before the closing quote", R"(a{b="c\\"})", ok},
      {"braces, equals and commas in a value", R"(a{b="{=,}"})", ok},
      {"empty", "", "metric cannot be empty"},
      {"line feed", "a\nb", "metric cannot contain line breaks"},
      {"line feed in a value", "a{b=\"\n\"}", "metric cannot contain line breaks"},
      {"leading digit", "9abc", R"(invalid identifier "9abc")"},
      {"dash", "a-b", R"(invalid identifier "a-b")"},
      {"control byte is quoted", "a\tb", R"(invalid identifier "a\tb")"},
      {"no family", "{}", R"(invalid identifier "")"},
      {"family checked before the braces", R"(9a{b="c")", R"(invalid identifier "9a")"},
      {"no closing brace", R"(a{b="c")", R"(missing closing curly brace at the end of "a")"},
      {"text behind the closing brace", R"(a{b="c"}x)",
       R"(missing closing curly brace at the end of "a")"},
      {"lone opening brace", "a{", R"(missing closing curly brace at the end of "a")"},
      {"no equals sign", "a{b}", R"(missing `=` after "b")"},
      {"comma after the last value", R"(a{b="c",})", R"(missing `=` after "")"},
      {"comma and spaces after the last value", R"(a{b="c",  })", R"(missing `=` after "")"},
      {"space before a comma", R"(a{b="c" ,d="e"})",
       R"(missing `,` after "b" value; tail=" ,d=\"e\"")"},
      {"space before the opening quote", R"(a{b= "c"})",
       R"(missing starting `"` for "b" value; tail=" \"c\"")"},
      {"space right behind the brace", R"(a{ b="c"})", R"(invalid identifier " b")"},
      {"space inside a label name", R"(a{b="c",d e="f"})", R"(invalid identifier "d e")"},
      {"space before the equals sign", R"(a{b="c",d ="e"})", R"(invalid identifier "d ")"},
      {"label name with a leading digit", R"(a{9b="c"})", R"(invalid identifier "9b")"},
      {"unterminated value", R"(a{b="c})", R"(missing trailing `"` for "b" value; tail="c")"},
      {"only an escaped quote in the value", R"(a{b="c\"d})",
       R"(missing trailing `"` for "b" value; tail="d")"},
      {"two backslashes close the value", R"(a{b="c\\"d"})",
       R"(missing `,` after "b" value; tail="d\"")"},
      {"extra closing brace", R"(a{b="c"}})", R"(missing `,` after "b" value; tail="}")"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Compares presence as well as text: a valid name must give no message at all.
    EXPECT_EQ(checkMetricName(row.input), row.want);
  }
}

TEST(SplitName, givesFamilyAndLabelPart) {
  const NameParts withLabels = splitName(R"(a{b="{"})");
  // The brace inside the value does not split again; it stays in the label part.
  EXPECT_EQ(withLabels.family, "a");
  EXPECT_EQ(withLabels.labels, R"({b="{"})");
  const NameParts plain = splitName("requests_total");
  EXPECT_EQ(plain.family, "requests_total");
  EXPECT_EQ(plain.labels, "");
}

TEST(FamilyOf, isTheNameUpToTheFirstBrace) {
  EXPECT_EQ(familyOf("requests_total"), "requests_total");
  EXPECT_EQ(familyOf("a{b=\"{\"}"), "a");
  EXPECT_EQ(familyOf("a{}"), "a");
}

// The last row has a '}' inside a value: only the final character of the name counts as the
// closing brace, so the new label lands behind the whole pair.
TEST(AddLabel, placesTheLabelInEveryNameShape) {
  struct Row {
    const char* name;
    const char* want;
  };
  const Row rows[] = {
      {"plain", "plain{quantile=\"0.5\"}"},
      {"empty{}", "empty{quantile=\"0.5\"}"},
      {"one{a=\"b\"}", "one{a=\"b\",quantile=\"0.5\"}"},
      {"two{a=\"b\", c=\"}\"}", "two{a=\"b\", c=\"}\",quantile=\"0.5\"}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(addLabel(row.name, "quantile=\"0.5\""), row.want);
  }
}

}  // namespace
}  // namespace metrics
