// A program that crashes, for the Wine runner's check: Wine reports exit
// status 0 for some crashes, so the runner must see the crash itself.
int main()
{
    volatile int* nowhere = nullptr;
    *nowhere = 1;
    return 0;
}
