/* Forced into PortAudio's WASAPI host API when built with MinGW-w64: the
   Windows SDK headers that its source includes only for Microsoft's compiler.
   MinGW-w64 has them all. */
#define COBJMACROS
#include <windows.h>
#include <mmreg.h>
#include <avrt.h>
#include <audioclient.h>
#include <endpointvolume.h>
#define INITGUID
#include <mmdeviceapi.h>
#include <functiondiscoverykeys_devpkey.h>
#include <devicetopology.h>
#undef INITGUID
