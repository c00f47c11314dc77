#include <cstdio>

int main() {
    fprintf(stderr, "rukd: no test areas built yet\n");
    return 1;
}
