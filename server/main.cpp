// Process entry of PresendoServer.
int main() { return 1; }
