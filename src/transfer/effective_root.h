// The effective user id raised to root around the bind of a data socket.
// The guard lowers it again to the login's uid on every path; when lowering
// fails the session cannot go on safely and ends with status 1, no reply.
#pragma once

namespace wharfd::transfer {

class EffectiveRoot {
 public:
  EffectiveRoot();
  EffectiveRoot(const EffectiveRoot&) = delete;
  EffectiveRoot& operator=(const EffectiveRoot&) = delete;
  ~EffectiveRoot() { lower(); }
  // Back to the login's uid now (once; later calls do nothing).
  void lower();

 private:
  bool raised_ = true;
};

}  // namespace wharfd::transfer
