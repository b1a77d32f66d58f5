// The halvane-hub executable.
int main() { return 0; }
