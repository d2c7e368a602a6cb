// The do-nothing program: what starting and ending a program of this
// toolchain costs, against which the test programs' whole runs are timed.
int main() { return 0; }
