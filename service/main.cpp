#include "service/zelto_service.h"

int main() { return service::wmain(); }
