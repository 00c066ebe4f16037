// CorvZeltoSrv: the service that switches the default audio endpoint's sampling rate for Norvex.
// It takes no arguments; systemd starts it (see the unit), and a person may ask it only for help
// or its version, neither of which starts the service.
#include <cstdio>
#include <cstring>

#include "common/app_identity.h"
#include "service/service_namespace.h"
#include "service/zelto_service.h"

namespace service {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitUsage = 2;  // a command line the program does not take
constexpr int kStartTheService = -1;

constexpr const char* kUsage =
    "usage: corvzeltosrv\n"
    "Switches the default audio endpoint's sampling rate for Norvex. Runs as a systemd service\n"
    "(Type=notify) and answers requests on its socket in the machine runtime folder.\n"
    "  --help     show this text and exit\n"
    "  --version  show the version and exit\n";

}  // namespace

// The exit code when the command line is answered without starting the service, else
// kStartTheService.
int answer_arguments(int argc, char** argv) {
  if (argc > 1) {
    if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return kExitOk;
    }
    if (std::strcmp(argv[1], "--version") == 0) {
      std::printf("corvzeltosrv %s\n", kAppVersion);
      return kExitOk;
    }
    std::fprintf(stderr, "corvzeltosrv: unknown argument '%s'; see corvzeltosrv --help\n", argv[1]);
    return kExitUsage;
  }
  return kStartTheService;
}

}  // namespace service

int main(int argc, char** argv) {
  if (const int answered = service::answer_arguments(argc, argv); answered >= 0) return answered;
  return service::wmain();
}
