// STUB: to be replaced by the real program entry.
int main() { return 1; }
