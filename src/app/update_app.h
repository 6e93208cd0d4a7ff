// The application object: its start-up runs the one dialog modally and then
// lets the program end.
#pragma once

class UpdateApp {
public:
    // Runs UpdateDialog modally until it ends (its result is not examined).
    // Always returns false: there is no event loop of the application's own
    // to enter afterwards.
    bool StartUp();
};
