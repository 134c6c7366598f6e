// One change bracket of the effect's host: OpBeginChange when made, OpEndChange when closed.
#pragma once

#include "PlugIn.h"

// Made where a change of settings begins and closed with Close() where it ends, before the
// refreshes that follow it. When an exception of the host callback leaves the scope first, the
// destructor sends the OpEndChange that is missing, innermost bracket first, and asks nothing
// else; if the host throws at one of those, no further bracket is closed and nothing more is
// asked of it. An OpBeginChange that throws opens no bracket (the constructor does not
// complete); an OpEndChange that throws in Close() has closed its bracket.
class PlugIn::Change {
 public:
  explicit Change(PlugIn& effect) : effect_(effect) {
    effect_.Request(HostOpcode::OpBeginChange);
    open_ = true;
    ++effect_.openChanges_;
  }

  void Close() {
    open_ = false;
    --effect_.openChanges_;
    effect_.Request(HostOpcode::OpEndChange);
  }

  ~Change() {
    if (!open_) return;
    --effect_.openChanges_;
    if (!effect_.hostGaveUp_) {
      try {
        effect_.Request(HostOpcode::OpEndChange);
      } catch (...) {
        effect_.hostGaveUp_ = true;
      }
    }
    if (effect_.openChanges_ == 0) effect_.hostGaveUp_ = false;
  }

  Change(const Change&) = delete;
  Change& operator=(const Change&) = delete;

 private:
  PlugIn& effect_;
  bool open_ = false;
};
