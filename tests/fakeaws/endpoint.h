// One AWS request in, one AWS answer out: finds the service and operation, checks the
// SigV4 signature against the world's keys, decodes the parameters, asks the Responder and
// encodes its answer (or error) in the protocol's wire form. Every routed call is recorded.
#pragma once

#include "recorder.h"
#include "responder.h"
#include "tallymere/providers/aws/wire/http.h"

namespace tallymere::fakeaws {

class Endpoint {
 public:
  // Checks every service, operation and region the world names against the service
  // models; throws ValueError naming the fixture path at fault.
  Endpoint(World world, Recorder& recorder, PagingQuirks quirks = {});

  providers::aws::wire::HttpResponse handle(const providers::aws::wire::HttpRequest& request);

  Recorder& recorder() { return recorder_; }
  Responder& responder() { return responder_; }

 private:
  Responder responder_;
  Recorder& recorder_;
};

}  // namespace tallymere::fakeaws
