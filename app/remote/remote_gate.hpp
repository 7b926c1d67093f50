// The token gate's reading of a request head, as text: the Authorization
// value as it was sent, the comparison with the expected value, and how far
// a head still coming in has got on its way through the gate. Pure: no
// socket, no clock.
#pragma once

#include <string>
#include <string_view>

#include "remote/remote_room.hpp"

namespace tamso {

// Equal texts, in a time that depends on the expected text's length only.
bool same_secret(std::string_view given, std::string_view expected);

// The value of the request's Authorization field as it was sent (the last
// one when there are several, "" when there is none): the bytes after the
// colon and the one blank or tab that customarily follows it, up to the line
// end, nothing trimmed. A folded value (continuation lines starting with a
// blank or tab) keeps its folds, line breaks and all, so it never equals a
// token on one line. `head` is a head the parser has accepted, or the whole
// lines of one still coming in.
std::string raw_authorization(std::string_view head);

// What a connection that has sent `sent` of a head (and nothing before it
// on this connection) shows of itself: nothing, a fragment without a line
// end, a request line and perhaps more, or a whole Authorization line (its
// line end read) whose value is `expected`: a token holder's, whatever comes
// after it. A later Authorization field or a fold may still undo the match:
// the gate decides on the whole head; this only tells a token holder's
// connection apart as early as its line shows it.
HeadStage head_stage(std::string_view sent, std::string_view expected);

}  // namespace tamso
