/*
 * Checks metric names, splits them at the first '{' and adds labels to them. checkMetricName
 * rejects empty names and line feeds, splits off the family, checks it, then the closing brace,
 * and lets checkLabelPart walk the label pairs from left to right; the first failure ends the
 * check and becomes the result. An empty optional means valid throughout. addedLabel decides where
 * a new label goes, and addLabel joins its pieces into a string.
 */
#include "metrics/metric_name.h"

#include "base/quote.h"
#include "metrics/number_form.h"

namespace metrics {
namespace {

bool isIdentifierStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c == '.';
}

bool isIdentifierChar(char c) {
  return isIdentifierStart(c) || (c >= '0' && c <= '9');
}

std::string labelMessage(std::string_view what, std::string_view label, std::string_view tail) {
  std::string m(what);
  base::appendQuoted(m, label);
  m.append(" value; tail=");
  base::appendQuoted(m, tail);
  return m;
}

// The whole text must match [a-zA-Z_:.][a-zA-Z0-9_:.]*.
std::optional<std::string> checkIdentifier(std::string_view text) {
  // An empty text fails here before text[0] is read, so a missing family or label name is reported
  // as an invalid identifier.
  bool ok = !text.empty() && isIdentifierStart(text[0]);
  for (size_t i = 1; ok && i < text.size(); ++i) ok = isIdentifierChar(text[i]);
  if (ok) return std::nullopt;
  return base::withQuoted("invalid identifier ", text);
}

// The text between the first '{' and the final '}'.
std::optional<std::string> checkLabelPart(std::string_view text) {
  std::string_view r = text;
  // Only a label part that is empty from the start passes; after a comma the loop demands another
  // pair, so `b="c",` fails.
  if (r.empty()) return std::nullopt;
  for (;;) {
    const size_t eq = r.find('=');
    if (eq == std::string_view::npos) return base::withQuoted("missing `=` after ", r);
    const std::string_view label = r.substr(0, eq);
    if (auto m = checkIdentifier(label)) return m;
    const std::string_view tail = r.substr(eq + 1);
    if (tail.empty() || tail[0] != '"') {
      return labelMessage("missing starting `\"` for ", label, tail);
    }
    // The closing quote is the first one behind an even number of backslashes.
    size_t passed = 0;  // the last quote passed over, the opening one at first
    size_t close = std::string_view::npos;
    while (close == std::string_view::npos) {
      // In `"c\"d"` the quote at 3 has one backslash before it and is passed over; the one at 5
      // has none and closes the value.
      const size_t q = tail.find('"', passed + 1);
      if (q == std::string_view::npos) {
        return labelMessage("missing trailing `\"` for ", label, tail.substr(passed + 1));
      }
      size_t backslashes = 0;
      while (tail[q - 1 - backslashes] == '\\') ++backslashes;  // stops at the quote at `passed`
      if (backslashes % 2 == 0) {
        close = q;
      } else {
        passed = q;
      }
    }
    const std::string_view after = tail.substr(close + 1);
    if (after.empty()) return std::nullopt;
    if (after[0] != ',') return labelMessage("missing `,` after ", label, after);
    r = after.substr(1);
    while (!r.empty() && r[0] == ' ') r.remove_prefix(1);
  }
}

}  // namespace

std::optional<std::string> checkMetricName(std::string_view name) {
  if (name.empty()) return "metric cannot be empty";
  if (name.find('\n') != std::string_view::npos) return "metric cannot contain line breaks";
  const NameParts parts = splitName(name);
  if (parts.labels.empty()) return checkIdentifier(name);
  if (auto m = checkIdentifier(parts.family)) return m;
  const std::string_view rest = parts.labels.substr(1);  // behind the '{'
  // The empty test must come first, as back() needs a character; the name `a{` ends here.
  if (rest.empty() || rest.back() != '}') {
    return base::withQuoted("missing closing curly brace at the end of ", parts.family);
  }
  return checkLabelPart(rest.substr(0, rest.size() - 1));
}

NameParts splitName(std::string_view name) {
  const size_t brace = name.find('{');
  if (brace == std::string_view::npos) return {name, {}};
  return {name.substr(0, brace), name.substr(brace)};
}

// The closing '}' is left off the head, so the caller must write it after the label. For
// `a{b="c"}` the head is `a{b="c"` and the joint a comma; for `a{}` the head is `a{` and the joint
// empty.
LabelAdded addedLabel(std::string_view text, std::string_view label) {
  if (text.empty() || text.back() != '}') return {text, "{", label};
  const std::string_view head = text.substr(0, text.size() - 1);
  return {head, !head.empty() && head.back() == '{' ? "" : ",", label};
}

std::string addLabel(std::string_view name, std::string_view label) {
  const LabelAdded added = addedLabel(name, label);
  std::string out;
  out.reserve(added.head.size() + added.joint.size() + added.label.size() + 1);
  out.append(added.head);
  out.append(added.joint);
  out.append(added.label);
  out.push_back('}');
  return out;
}

std::string floatLabel(std::string_view labelName, double v) {
  std::string label(labelName);
  label.append("=\"");
  appendFloat(label, v);
  label.push_back('"');
  return label;
}

}  // namespace metrics
