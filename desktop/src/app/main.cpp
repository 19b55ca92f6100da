/*
 * Runs the application and exits with 0 once run() returns.
 */
#include "app/application.h"

int main() {
  fernwick::app::run();
  return 0;
}
