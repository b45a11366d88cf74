#include "cmd/middleware.h"

#include <exception>
#include <string>
#include <utility>

#include "base/log.h"

namespace cmd {
namespace {

// The text of whatever was thrown: an exception's message, a text as it is, a number in decimal.
std::string failureText(std::exception_ptr failure) {
  try {
    std::rethrow_exception(std::move(failure));
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s != nullptr ? s : "";
  } catch (long long v) {
    return std::to_string(v);
  } catch (long v) {
    return std::to_string(v);
  } catch (int v) {
    return std::to_string(v);
  } catch (unsigned long long v) {
    return std::to_string(v);
  } catch (unsigned long v) {
    return std::to_string(v);
  } catch (unsigned v) {
    return std::to_string(v);
  } catch (double v) {
    return std::to_string(v);
  } catch (...) {
    return "handler failed with a value of unknown type";
  }
}

}  // namespace

void logFailure(std::exception_ptr failure) {
  base::logPrint(failureText(std::move(failure)));
}

}  // namespace cmd
