// The service: counts and times requests to "/" and "/hello", and exposes its metrics with
// runtime and process statistics on "/metrics", on port 8080 until SIGINT or SIGTERM.

#include "cmd/service.h"

int main() {
  cmd::runService();
}
