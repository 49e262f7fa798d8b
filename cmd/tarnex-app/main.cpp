// tarnex-app: the window that shows the service's local web page.
#include "cmd/tarnex-app/app_main.h"

int main(int argc, char** argv) { return tarn::app::RunApp({argv + 1, argv + argc}); }
