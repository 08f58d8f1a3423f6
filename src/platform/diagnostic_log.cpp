/*
 * Supplies a single shared log that discards what it receives, so callers can log without testing
 * for null.
 */
#include "platform/diagnostic_log.h"

namespace updater {
namespace {

class NoDiagnosticLog final : public DiagnosticLog {
  public:
    void write(std::string_view) noexcept override {}
    void failure(std::string_view, const Error&) noexcept override {}
};

} // namespace

DiagnosticLog& noDiagnosticLog() {
    static NoDiagnosticLog log;
    return log;
}

} // namespace updater
