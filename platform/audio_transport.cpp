// Host-transport flags: requests a host-transport bridge would raise and the
// play status a script reports. Nothing on Linux raises or reads them.
#include "platform/services.h"

kestrel_audio_transport g_kestrel_audio_transport;
