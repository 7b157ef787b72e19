// The `norvane` program.
#include <string>
#include <vector>

#include "front/front.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  return norvane::front::main(args);
}
