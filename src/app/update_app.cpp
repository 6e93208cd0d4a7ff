/*
 * Blocks in the modal dialog; main then skips its event loop.
 */
#include "app/update_app.h"

#include "dialog/update_dialog.h"

bool UpdateApp::StartUp()
{
    UpdateDialog dialog;
    dialog.exec();
    return false;
}
