#pragma once

// The rules for what a library user names and labels, and the text forms the exposition needs for
// them: family names and label names as the text format allows them, label values and help text
// escaped for it. The service's own names keep their own, wider check (metric_name.h).
//
// All functions are pure and safe from any thread.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace metrics {

// Nothing for a family name matching [a-zA-Z_:][a-zA-Z0-9_:]*, else "invalid family name %q".
[[nodiscard]] std::optional<std::string> checkFamilyName(std::string_view name);

// Nothing for a label name matching [a-zA-Z_][a-zA-Z0-9_]* that does not start with "__" (the
// names a scraper keeps for itself), else "invalid label name %q" or
// "label name %q starts with __, which is reserved".
[[nodiscard]] std::optional<std::string> checkLabelName(std::string_view name);

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF), as every label value must be.
[[nodiscard]] bool isValidUtf8(std::string_view text);

// Appends `value` as it stands between a label's double quotes: a backslash before '\' and '"',
// and \n for a line feed; every other byte as it is.
void appendLabelValue(std::string& out, std::string_view value);

// `help` as a "# HELP" line carries it: a backslash before '\', and \n for a line feed.
[[nodiscard]] std::string escapeHelp(std::string_view help);

// The label part {n1="v1",n2="v2"} of names paired with values (as many of each), empty when
// there are none.
[[nodiscard]] std::string labelPart(std::span<const std::string> names,
                                    std::span<const std::string_view> values);

}  // namespace metrics
