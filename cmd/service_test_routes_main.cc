// The service with extra routes that fail on purpose, for the end-to-end tests of Recovery; the
// service itself never has them.

#include <stdexcept>

#include "cmd/middleware.h"
#include "cmd/service.h"
#include "server/http.h"

namespace {

void registerFailingRoutes(server::Router& router) {
  router.handle("/fail",
                cmd::Recovery(cmd::Metrics([](server::ResponseWriter&, const server::Request&) {
                  throw std::runtime_error("sample failure");
                })));
  router.handle("/fail-after-write",
                cmd::Recovery(cmd::Metrics([](server::ResponseWriter& w, const server::Request&) {
                  w.write("partial");
                  throw std::runtime_error("failed after writing");
                })));
  router.handle("/fail-empty",
                cmd::Recovery(cmd::Metrics([](server::ResponseWriter&, const server::Request&) {
                  throw std::runtime_error("");
                })));
}

}  // namespace

int main() {
  cmd::runService(registerFailingRoutes);
}
