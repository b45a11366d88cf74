#pragma once

// The text of a metric name: the rules a name must obey, its split into family and label part,
// and the adding of one more label. Every other file of this folder takes these rules from here.
//
// A name is a family, optionally followed by a label part that runs from the first '{' to the end
// of the name: requests_duration_seconds{path="/foobar/baz"} has the family
// requests_duration_seconds and the label part {path="/foobar/baz"}.
//
// All functions are pure and safe from any thread; views returned view their argument.

#include <optional>
#include <string>
#include <string_view>

namespace metrics {

// Nothing for a valid metric name, else the message of the first rule it breaks: not empty, no
// line feed, a family matching [a-zA-Z_:.][a-zA-Z0-9_:.]*, and an optional label part
// {name="value", ...} closing the name, label names matching the same pattern, values in double
// quotes with backslash escapes, pairs separated by a comma and optional spaces.
[[nodiscard]] std::optional<std::string> checkMetricName(std::string_view name);

// A metric name split at its first '{': the family, and the label part from that brace to the
// end (empty when there is none). Both view `name`.
struct NameParts {
  std::string_view family;
  std::string_view labels;
};
[[nodiscard]] NameParts splitName(std::string_view name);

// The family of a metric name: the part before the first '{', or the whole name.
[[nodiscard]] inline std::string_view familyOf(std::string_view name) {
  return splitName(name).family;
}

// The pieces that add the label text `label` to `text`, a whole name or a label part as
// splitName gives it: written one after another, head, joint, label and "}" are the text with
// the label added. "a" and "" get "{" as the joint; "a{}" and "{}" none; a text ending in a
// label pair gets ",". Views `text` and `label`; allocates nothing, so a scrape can write label
// sets with it.
struct LabelAdded {
  std::string_view head;   // `text` less its closing '}', or all of it when it has none
  std::string_view joint;  // "{", "," or empty
  std::string_view label;
};
[[nodiscard]] LabelAdded addedLabel(std::string_view text, std::string_view label);

// `name` with the label text `label` (such as quantile="0.5") added: "a" gives a{label}, "a{}"
// gives a{label}, and "a{x=\"y\"}" gives a{x="y",label}.
[[nodiscard]] std::string addLabel(std::string_view name, std::string_view label);

// The label text <labelName>="<v in float form>", such as quantile="0.99" or le="+Inf".
[[nodiscard]] std::string floatLabel(std::string_view labelName, double v);

// The label text of a summary's quantile entry: quantile="<q in float form>".
[[nodiscard]] inline std::string quantileLabel(double q) {
  return floatLabel("quantile", q);
}

}  // namespace metrics
