// The mingw-w64 C runtime can expand wildcards in argv before main runs. The
// program splits and expands its own command line, so that is switched off
// here (the runtime's default is off too; this keeps a runtime built with
// --enable-wildcard from doing it anyway).
extern "C" {
int _dowildcard = 0;
}
