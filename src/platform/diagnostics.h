// The program's diagnostic lines on standard error, through Qt's logging
// categories, so QT_LOGGING_RULES (and the journal, where Qt writes there)
// work as with any Qt program:
//   kivo.device   a device the device check refuses
//   kivo.update   an operation that failed
// Each event is one warning line; nothing is logged while nothing changes.
#pragma once

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(kivoDeviceLog)
Q_DECLARE_LOGGING_CATEGORY(kivoUpdateLog)
