#include "worker/options.h"
