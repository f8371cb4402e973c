// Bulk loading through COPY: Connection.inserttable().
#pragma once

#include "connection/connection.h"
