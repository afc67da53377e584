// The empty program of the link checks: linking it with one library taken whole proves that the
// library needs nothing above its own layer.
int main() { return 0; }
