#pragma once

// The line operations every part of the exposition writes with, and the MetadataSwitch that
// decides whether "# HELP" and "# TYPE" lines precede them.
//
// These operations remember nothing: with the switch on, each integer or float line gets its own
// metadata pair. Only the registry writer groups metadata once per run of a family.
// Safe from any thread; each call hands the sink one write.

#include <cstdint>
#include <string_view>

namespace base {
class TextSink;
}

namespace metrics {

// Process-wide flag, off at process start. The service turns it on once before serving, and a
// server::MetricsEndpoint when it starts; tests may turn it either way. Atomic; no lock.
class MetadataSwitch {
 public:
  static void set(bool on);
  [[nodiscard]] static bool isOn();
};

// "# HELP <family>\n# TYPE <family> <type>\n"; a family with help text (already escaped, see
// escapeHelp in metrics/label_rules.h) gets "# HELP <family> <help>\n" first. The service's own
// families have none.
void writeMetadataLines(base::TextSink& out, std::string_view family, std::string_view type,
                        std::string_view help = {});

// writeMetadataLines for the family of `name`, only while the switch is on.
void writeMetadataIfOn(base::TextSink& out, std::string_view name, std::string_view type);

// Metadata if on, then "<name> <value>\n" with the value in integer form.
void writeIntegerLine(base::TextSink& out, std::string_view name, std::string_view type,
                      uint64_t value);

// Metadata if on, then "<name> <value>\n" with the value in float form.
void writeFloatLine(base::TextSink& out, std::string_view name, std::string_view type,
                    double value);

}  // namespace metrics
