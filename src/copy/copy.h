// Bulk loading through COPY: Connection.inserttable(). The method itself is
// declared with the Connection's methods in connection/connection.h.
#pragma once

#include "connection/connection.h"
