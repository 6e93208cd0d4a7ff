// kivo-update-sim: runs the update dialog on a simulated device from the
// command line, for the demo and for black-box tests. See options.h for the
// command line and scripted_update.h for what a run does.
#include "options.h"
#include "scripted_update.h"

#include <QApplication>

#include <cstdio>
#include <string>
#include <vector>

using namespace kivo::update_sim;

int main(int argc, char* argv[])
{
    const ParseResult parsed = parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    if (parsed.helpAsked) {
        std::fputs(kUsage, stdout);
        return kExitIdle;
    }
    std::string problem = parsed.error;
    if (parsed.options)
        problem = checkRunnable(*parsed.options).value_or("");
    if (!problem.empty()) {
        std::fprintf(stderr, "kivo-update-sim: %s\n%s", problem.c_str(), kUsage);
        return kExitUsage;
    }

    // The window is never meant to be seen: offscreen unless asked otherwise.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt sees no argument of ours: it would take some of them for its own.
    int qtArgc = 1;
    QApplication application(qtArgc, argv);
    return runScriptedUpdate(*parsed.options);
}
