/*
 * Defines the two logging categories that other sources only declare.
 */
#include "platform/diagnostics.h"

Q_LOGGING_CATEGORY(kivoDeviceLog, "kivo.device")
Q_LOGGING_CATEGORY(kivoUpdateLog, "kivo.update")
