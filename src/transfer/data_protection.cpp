// The registered data-connection protection layer.
#include "transfer/data_protection.h"

namespace wharfd::transfer {

namespace {
// Borrowed, not copied: the struct must stay alive while registered.
const DataProtection* registered_layer = nullptr;
}

void set_data_protection(const DataProtection* layer) { registered_layer = layer; }

const DataProtection* data_protection() { return registered_layer; }

// Without a layer, or for a negative descriptor, this is false and covers() is not called.
bool data_protected(int fd) { return registered_layer && fd >= 0 && registered_layer->covers(fd); }

}  // namespace wharfd::transfer
