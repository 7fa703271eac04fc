/* PortAudio's table of host APIs for the Windows build, in place of its own
   src/os/win/pa_win_hostapis.c: MME, then WASAPI where WASAPI starts.
   PortAudio 19.6 gives up its whole initialisation when one host API fails
   to start, and WASAPI fails where the system has no audio endpoints to
   enumerate at all (Wine without an audio driver), where MME still works and
   finds no device. */
#include "pa_hostapi.h"

PaError PaWinMme_Initialize(PaUtilHostApiRepresentation **hostApi, PaHostApiIndex index);
PaError PaWasapi_Initialize(PaUtilHostApiRepresentation **hostApi, PaHostApiIndex index);

static PaError WasapiWhereItStarts_Initialize(PaUtilHostApiRepresentation **hostApi, PaHostApiIndex index)
{
    *hostApi = 0;
    if (PaWasapi_Initialize(hostApi, index) != paNoError)
        *hostApi = 0; /* not available: PortAudio skips it */
    return paNoError;
}

PaUtilHostApiInitializer *paHostApiInitializers[] = {PaWinMme_Initialize, WasapiWhereItStarts_Initialize, 0};
