#include "recording/frame_sender.h"

#include <utility>

#include "base/core/scope_exit.h"
#include "recording/recorder_script.h"

namespace recording {

// One addFrame call, made by a sender task.
struct FrameSender::Call {
  std::string_view declaration = kAddFrameDeclaration;
  handover::ArgumentWriter argument;
  std::string second_argument;  // JSON; none when empty
  std::chrono::nanoseconds timeout{};
  base::Signal numbered;  // its request has its number: the next may start
  base::Signal done;
  base::Error err;  // set before `done` closes
};

FrameSender::FrameSender(const base::Context& ctx, std::shared_ptr<browser::Session> page,
                         std::string controller, std::shared_ptr<handover::Handover> handover)
    : ctx_(ctx),
      handover_(std::move(handover)),
      to_send_(base::MakeChannel<std::shared_ptr<Call>>(kCallsInFlight)) {
  for (size_t i = 0; i < kCallsInFlight; i++) {
    senders_->Add();
    // Finish waits for the senders; still, each owns what it uses, down to
    // the counter it lowers last.
    base::StartTask([senders = senders_, to_send = to_send_, ctx, page, controller] {
      std::shared_ptr<Call> call;
      while (to_send->ReceiveOr(&call, nullptr) == base::ReceiveStatus::kItem) {
        base::Error err = SendFrame(ctx, *page, controller, *call);
        call->argument = nullptr;  // frees the image before the next
        call->err = std::move(err);
        call->numbered.Close();  // a call that failed before its request
        call->done.Close();
        call.reset();
      }
      senders->Done();
    });
  }
}

FrameSender::~FrameSender() { Finish(); }

base::Error FrameSender::SendFrame(const base::Context& ctx, browser::Session& page,
                                   const std::string& controller, Call& call) {
  browser::cdp::CallFunctionOnArgs args;
  args.function_declaration = std::string(call.declaration);
  args.object_id = controller;
  browser::cdp::CallArgument arg;
  // The argument is written straight into the request: a large image is
  // encoded once and never copied on its way.
  arg.write_value = [&call](std::string& out) {
    call.numbered.Close();
    call.argument(out);
  };
  args.arguments.push_back(std::move(arg));
  if (!call.second_argument.empty()) {
    browser::cdp::CallArgument second;
    second.value_json = call.second_argument;
    args.arguments.push_back(std::move(second));
  }
  // addFrame returns as soon as the page has queued the image: a browser
  // that does not answer in time has stopped, and must not hold the run for
  // ever.
  const base::Context call_ctx = base::Context::WithTimeout(ctx, call.timeout);
  base::ScopeExit release([&] { call_ctx.Cancel(); });
  return page.Client().Runtime().CallFunctionOn(call_ctx, args).error();
}

void FrameSender::Send(FrameRecord frame) {
  auto call = std::make_shared<Call>();
  // Handed over here, in frame order, so the page's images are in that order
  // whichever sender task makes the call.
  if (frame.segment_end) {
    // No image: the argument is only the segment's first index.
    call->declaration = kEndSegmentDeclaration;
    call->timeout = kCallTimeout;
    call->argument = [first = frame.segment_first.value_or(0)](std::string& out) {
      out += std::to_string(first);
    };
  } else {
    call->timeout = handover_->CallTimeout(frame.data.size());
    call->argument = handover_->Take(std::move(frame.data));
    if (frame.segment_first) {
      call->declaration = kAddSegmentFrameDeclaration;
      call->second_argument = std::to_string(*frame.segment_first);
    }
  }
  in_flight_.push_back(call);
  to_send_->Send(call);  // never waits: fewer than kCallsInFlight are out
  call->numbered.Wait();
}

void FrameSender::Collect(size_t keep) {
  while (!in_flight_.empty() && (in_flight_.size() > keep || in_flight_.front()->done.closed())) {
    std::shared_ptr<Call> call = std::move(in_flight_.front());
    in_flight_.pop_front();
    call->done.Wait();
    if (call->err && !failed_) {
      failed_ = true;
      if (!ctx_.Err()) error_ = call->err;
    }
  }
}

void FrameSender::Finish() {
  if (finished_) return;
  finished_ = true;
  Collect(0);
  to_send_->Close();
  senders_->Wait();
}

}  // namespace recording
