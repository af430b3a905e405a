// NLST: bare names over the data connection.
#pragma once

namespace wharfd::listing {

void send_name_list(const char* argument);

}  // namespace wharfd::listing
