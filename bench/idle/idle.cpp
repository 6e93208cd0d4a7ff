// Idle cost: the dialog (offscreen) with a simulated device attached and no
// operation. The device list is the system one over the installed transport,
// as in the program. Measures the thread CPU time of one timer tick
// (OnTimerTick: RefreshDevices and CheckDevice) averaged over many ticks,
// the share of one core that the 3.3 ticks per second take, and the control
// transfers per tick once the device is known.
//
//   bench_idle [ticks per batch, default 2000]
#include "common/report.h"
#include "dfulib/dfu_backend.h"
#include "dialog/update_dialog.h"
#include "platform/scripted_services.h"
#include "platform/system_services.h"
#include "sim/sim_device.h"
#include "sim/sim_transport.h"

#include <QApplication>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

using namespace kivo;

namespace {

constexpr int kBatches = 7;
constexpr double kTicksPerSecond = 1.0 / 0.3;

double threadCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int ticksPerBatch = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;

    auto clock = std::make_shared<usb::VirtualClock>();
    auto transport = std::make_shared<sim::SimTransport>(clock);
    auto device = std::make_shared<sim::SimDevice>(sim::SimConfig{}, clock);
    transport->attach(device);
    const kivo::dfu::ScopedTransport transportInstalled(transport);

    auto boxes = std::make_shared<platform::ScriptedMessageBoxes>();
    platform::DialogServices services = platform::scriptedServices(nullptr, boxes);
    services.devices = std::make_shared<platform::TransportDeviceInterfaces>();
    int status = 0;
    {
        UpdateDialog dialog(services);
        dialog.OnInit();
        dialog.show();
        QApplication::processEvents();
        if (dialog.deviceName() != sim::SimConfig{}.name || !boxes->boxes().empty()) {
            std::fprintf(stderr, "bench_idle: the dialog did not take the simulated device as its own\n");
            return 1;
        }

        // Warm-up ticks: lazily made state and the caches settle before measuring.
        for (int i = 0; i < 10; ++i)
            dialog.OnTimerTick(1);
        QApplication::processEvents();

        const std::uint64_t transfersBefore = transport->controlTransferCount();
        double bestTick = 1e9;
        double sumTick = 0;
        double bestWithEvents = 1e9;
        for (int batch = 0; batch < kBatches; ++batch) {
            double tickTime = 0;
            const double batchStart = threadCpuSeconds();
            for (int i = 0; i < ticksPerBatch; ++i) {
                const double start = threadCpuSeconds();
                dialog.OnTimerTick(1);
                tickTime += threadCpuSeconds() - start;
                // What the tick left for the event loop (repaints, posted events).
                QApplication::processEvents();
            }
            const double withEvents = (threadCpuSeconds() - batchStart) / ticksPerBatch;
            bestTick = std::min(bestTick, tickTime / ticksPerBatch);
            bestWithEvents = std::min(bestWithEvents, withEvents);
            sumTick += tickTime;
        }
        const std::uint64_t ticks = static_cast<std::uint64_t>(kBatches) * ticksPerBatch;
        const double transfersPerTick =
            static_cast<double>(transport->controlTransferCount() - transfersBefore) / static_cast<double>(ticks);
        const double meanTick = sumTick / static_cast<double>(ticks);
        if (!boxes->boxes().empty()) {
            std::fprintf(stderr, "bench_idle: an idle tick raised a message box\n");
            status = 1;
        }

        bench::row("idle: CPU time of one tick, mean (us)", meanTick * 1e6, "us", 1);
        bench::row("idle: CPU time of one tick, best batch (us)", bestTick * 1e6, "us", 1);
        bench::row("idle: tick and its event processing, best batch (us)", bestWithEvents * 1e6, "us", 1);
        bench::row("idle: share of one core at 3.3 ticks/s", meanTick * kTicksPerSecond * 100, "%", 4);
        bench::row("idle: control transfers per tick", transfersPerTick, "transfers", 3);
        bench::ratio("idle_core_share_percent", meanTick * kTicksPerSecond * 100);
        bench::ratio("idle_transfers_per_tick", transfersPerTick);
    }
    return status;
}
