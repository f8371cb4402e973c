// Bulk loading through COPY: Connection.inserttable(). The method itself is
// declared with the Connection's methods in connection/connection.h. The
// COPY text escaping is shared with the typed adaptation's row formatter.
#pragma once

#include "connection/connection.h"
#include "copy/copy_text.h"
#include "copy/float_text.h"
