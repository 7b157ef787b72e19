/*
 * Runs the desktop application and returns its result as the exit code.
 */
#include "lib/app.h"

int main() {
  return norvane::desktop::app::run();
}
