// The `norvane` program.
#include <string>
#include <vector>

#include "front/front.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  // Started with a standard stream closed, the first file opened would take its number: the connection to
  // the service would then receive what the command prints.
  norvane::platform::hold_standard_streams();
  const std::vector<std::string> args(argv, argv + argc);
  return norvane::front::main(args);
}
