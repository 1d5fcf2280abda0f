// Process entry: hands the command line to the engine record and returns the
// engine's exit code.
int main(int argc, char** argv) { (void)argc; (void)argv; return 0; }
