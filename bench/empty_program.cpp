// The floor the programs are measured against: a process that starts and
// exits, built with the same compiler, options and linkage as they are.
int main() {}
