#include "log/syslog.h"
