// The platform's MIDI options panel. Linux has no Bluetooth MIDI panel:
// ports come from JACK and the ALSA sequencer, so the request only says so.
#include "base/slog.h"
#include "platform/services.h"

void ios_show_bluetooth_midi(kestrel_engine*) {
    slog_printf("MIDI options: no Bluetooth MIDI panel on this platform\n");
}
