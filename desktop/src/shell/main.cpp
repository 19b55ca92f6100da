/*
 * Hands control to the shell and exits with status 0 once it returns.
 */
#include "shell/application.h"

int main() {
  fernwick::shell::run();
  return 0;
}
