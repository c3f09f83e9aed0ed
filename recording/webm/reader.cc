#include "recording/webm/reader.h"

#include <algorithm>
#include <limits>

#include "recording/webm/ebml.h"

namespace recording::webm {
namespace {

constexpr uint64_t kUnknownEnd = std::numeric_limits<uint64_t>::max();
// A buffer this large is given back once its element is done, so one huge
// block does not pin its memory for the rest of the stream.
constexpr size_t kKeepCapacity = size_t{1} << 20;

bool EndsUnknownCluster(uint32_t id) {
  switch (id) {
    case kIdCluster:
    case kIdCues:
    case kIdInfo:
    case kIdTracks:
    case kIdSeekHead:
    case kIdChapters:
    case kIdTags:
    case kIdAttachments:
    case kIdEbml:
    case kIdSegment:
      return true;
    default:
      return false;
  }
}

std::string Hex(uint32_t id) { return base::Format("0x%x", id); }

}  // namespace

base::Error Reader::Fail(uint64_t at, std::string_view what) {
  error_ = base::Error::Format("malformed WebM stream at byte %d: %s", at, what);
  return error_;
}

base::Error Reader::Feed(std::string_view chunk) {
  if (error_) return error_;
  while (!chunk.empty()) {
    switch (state_) {
      case State::kHeader: {
        CloseFinished();
        if (head_.empty()) element_start_ = pos_;
        ElementHeader h;
        size_t from_chunk = 0;
        ParseStatus status;
        if (head_.empty()) {
          status = ParseElementHeader(chunk, &h);
          from_chunk = h.header_size;
          if (status == ParseStatus::kNeedMore) {
            head_.assign(chunk);
            from_chunk = chunk.size();
          }
        } else {
          const size_t old = head_.size();
          head_.append(chunk.substr(0, kMaxHeaderSize - old));
          status = ParseElementHeader(head_, &h);
          if (status == ParseStatus::kNeedMore) {
            from_chunk = head_.size() - old;
          } else {
            from_chunk = h.header_size - old;
          }
        }
        if (status == ParseStatus::kInvalid) return Fail(element_start_, h.problem);
        pos_ += from_chunk;
        chunk.remove_prefix(from_chunk);
        if (status == ParseStatus::kNeedMore) break;
        head_.clear();
        if (base::Error err = OnHeader(h.id, h.size, h.unknown_size)) return err;
        break;
      }
      case State::kSkip: {
        const uint64_t n = std::min<uint64_t>(remaining_, chunk.size());
        remaining_ -= n;
        pos_ += n;
        chunk.remove_prefix(n);
        if (remaining_ == 0) state_ = State::kHeader;
        break;
      }
      case State::kBuffer: {
        const uint64_t n = std::min<uint64_t>(remaining_, chunk.size());
        const std::string_view piece = chunk.substr(0, n);
        remaining_ -= n;
        pos_ += n;
        chunk.remove_prefix(n);
        if (remaining_ == 0 && body_.empty()) {
          // The whole element lies in this chunk: read it where it is.
          state_ = State::kHeader;
          if (base::Error err = OnElement(id_, piece)) return err;
          break;
        }
        body_.append(piece);
        if (remaining_ != 0) break;
        state_ = State::kHeader;
        base::Error err = OnElement(id_, body_);
        body_.clear();
        if (body_.capacity() > kKeepCapacity) body_ = std::string();
        if (err) return err;
        break;
      }
    }
  }
  CloseFinished();
  return base::Error();
}

base::Error Reader::Finish() {
  if (error_) return error_;
  if (!head_.empty()) {
    return Fail(pos_, base::Format("the stream ends inside the header of an element at byte %d",
                                   element_start_));
  }
  if (state_ != State::kHeader) {
    return Fail(pos_, base::Format("the stream ends inside element %s, which started at byte %d",
                                   Hex(id_), element_start_));
  }
  CloseFinished();
  for (const Open& open : open_) {
    if (open.end != kUnknownEnd) {
      return Fail(pos_, base::Format("the stream ends inside element %s, %d bytes before its end",
                                     Hex(open.id), open.end - pos_));
    }
  }
  if (pos_ > 0 && !seen_segment_) return Fail(pos_, "the stream ends before its Segment");
  return base::Error();
}

void Reader::CloseFinished() {
  // Only between elements: a header cut by a chunk's end is already counted
  // in pos_, and its element still belongs to the open one.
  if (state_ != State::kHeader || !head_.empty()) return;
  while (!open_.empty() && open_.back().end == pos_) {
    if (open_.back().id == kIdCluster) have_cluster_time_ = false;
    open_.pop_back();
  }
}

base::Error Reader::OnHeader(uint32_t id, uint64_t size, bool unknown) {
  // An unknown-size Cluster ends where an element that cannot be its child
  // begins.
  while (!open_.empty() && open_.back().unknown && open_.back().id == kIdCluster &&
         EndsUnknownCluster(id)) {
    open_.pop_back();
    have_cluster_time_ = false;
  }
  const uint64_t parent_end = open_.empty() ? kUnknownEnd : open_.back().end;
  // An unknown size within a known one ends, at the latest, with its parent.
  const uint64_t end = unknown ? parent_end : pos_ + size;
  if (parent_end != kUnknownEnd && end > parent_end) {
    return Fail(element_start_, base::Format("element %s runs past the end of its parent %s",
                                             Hex(id), Hex(open_.back().id)));
  }
  const uint32_t parent = open_.empty() ? 0 : open_.back().id;
  enum { kSkipIt, kBufferIt, kEnter } action = kSkipIt;
  if (parent == 0) {
    if (!seen_ebml_ && id != kIdEbml) {
      return Fail(element_start_, "not a WebM stream: it does not start with an EBML header");
    }
    if (id == kIdEbml) {
      if (seen_ebml_)
        return Fail(element_start_, "a second EBML header: chained streams are not read");
      seen_ebml_ = true;
      action = kBufferIt;
    } else if (id == kIdSegment) {
      if (seen_segment_) return Fail(element_start_, "a second Segment");
      seen_segment_ = true;
      action = kEnter;
    } else if (id == kIdVoid || id == kIdCrc32) {
      action = kSkipIt;
    } else {
      return Fail(element_start_, base::Format("element %s outside the Segment", Hex(id)));
    }
  } else if (parent == kIdSegment) {
    switch (id) {
      case kIdEbml:
      case kIdSegment:
        return Fail(element_start_, "a second stream inside the Segment");
      case kIdInfo:
        if (seen_info_ || info_sent_) return Fail(element_start_, "a second or late Info");
        seen_info_ = true;
        action = kBufferIt;
        break;
      case kIdTracks:
        if (seen_tracks_) return Fail(element_start_, "a second track list");
        seen_tracks_ = true;
        action = kBufferIt;
        break;
      case kIdCluster:
        if (!seen_tracks_) return Fail(element_start_, "a Cluster before the track list");
        if (!info_sent_) {
          info_sent_ = true;
          if (base::Error err = handler_.OnInfo(info_)) return error_ = err;
        }
        have_cluster_time_ = false;
        action = kEnter;
        break;
      default:
        action = kSkipIt;
    }
  } else if (parent == kIdCluster) {
    if (EndsUnknownCluster(id)) {
      return Fail(element_start_, base::Format("element %s inside a Cluster", Hex(id)));
    }
    if (id == kIdTimecode || id == kIdSimpleBlock || id == kIdBlockGroup) action = kBufferIt;
  }
  if (unknown && action != kEnter) {
    return Fail(element_start_, base::Format("element %s has an unknown size", Hex(id)));
  }
  id_ = id;
  switch (action) {
    case kEnter:
      open_.push_back({id, end, unknown});
      state_ = State::kHeader;
      break;
    case kSkipIt:
      remaining_ = size;
      state_ = size == 0 ? State::kHeader : State::kSkip;
      break;
    case kBufferIt:
      if (size > kMaxElementSize) {
        return Fail(element_start_, base::Format("element %s of %d bytes is larger than the %d "
                                                 "bytes this reader holds",
                                                 Hex(id), size, kMaxElementSize));
      }
      remaining_ = size;
      state_ = State::kBuffer;
      if (size == 0) {
        state_ = State::kHeader;
        return OnElement(id, {});
      }
      break;
  }
  return base::Error();
}

base::Error Reader::OnElement(uint32_t id, std::string_view body) {
  switch (id) {
    case kIdEbml:
      return ReadEbmlHeader(body);
    case kIdInfo:
      return ReadInfo(body);
    case kIdTracks:
      return ReadTracks(body);
    case kIdTimecode: {
      base::Result<uint64_t> t = ReadUint(body);
      if (!t.ok()) return Fail(element_start_, t.error().message());
      if (*t > uint64_t{std::numeric_limits<int64_t>::max() / 2}) {
        return Fail(element_start_, "a Cluster time stamp out of range");
      }
      cluster_time_ = static_cast<int64_t>(*t);
      have_cluster_time_ = true;
      return base::Error();
    }
    case kIdSimpleBlock:
      return ReadBlock(body, /*simple=*/true, false, Frame{});
    case kIdBlockGroup:
      return ReadBlockGroup(body);
    default:
      return base::Error();
  }
}

base::Error Reader::ReadEbmlHeader(std::string_view body) {
  base::Error err = ForEachChild(body, [&](uint32_t id, std::string_view v) -> base::Error {
    if (id == kIdDocType) {
      info_.doc_type = ReadString(v);
    } else if (id == kIdEbmlReadVersion) {
      base::Result<uint64_t> n = ReadUint(v);
      if (!n.ok()) return n.error();
      if (*n != 1) return base::Error::Format("EBML read version %d is not 1", *n);
    }
    return base::Error();
  });
  if (err) return Fail(element_start_, err.message());
  if (info_.doc_type != "webm" && info_.doc_type != "matroska") {
    return Fail(element_start_, base::Format("document type %q is not webm", info_.doc_type));
  }
  return base::Error();
}

base::Error Reader::ReadInfo(std::string_view body) {
  base::Error err = ForEachChild(body, [&](uint32_t id, std::string_view v) -> base::Error {
    if (id == kIdTimecodeScale) {
      base::Result<uint64_t> n = ReadUint(v);
      if (!n.ok()) return n.error();
      if (*n == 0) return base::Error("a time-stamp scale of 0");
      info_.timecode_scale = *n;
    } else if (id == kIdWritingApp) {
      info_.writing_app = ReadString(v);
    }
    return base::Error();
  });
  if (err) return Fail(element_start_, base::Format("in Info: %v", err));
  return base::Error();
}

namespace {

base::Error ReadColour(std::string_view body, Colour* c) {
  c->present = true;
  return ForEachChild(body, [&](uint32_t id, std::string_view v) -> base::Error {
    uint64_t* field = nullptr;
    switch (id) {
      case kIdMatrixCoefficients:
        field = &c->matrix_coefficients;
        break;
      case kIdBitsPerChannel:
        field = &c->bits_per_channel;
        break;
      case kIdChromaSubsamplingHorz:
        field = &c->chroma_subsampling_horz;
        break;
      case kIdChromaSubsamplingVert:
        field = &c->chroma_subsampling_vert;
        break;
      case kIdCbSubsamplingHorz:
        field = &c->cb_subsampling_horz;
        break;
      case kIdCbSubsamplingVert:
        field = &c->cb_subsampling_vert;
        break;
      case kIdChromaSitingHorz:
        field = &c->chroma_siting_horz;
        break;
      case kIdChromaSitingVert:
        field = &c->chroma_siting_vert;
        break;
      case kIdRange:
        field = &c->range;
        break;
      case kIdTransferCharacteristics:
        field = &c->transfer_characteristics;
        break;
      case kIdPrimaries:
        field = &c->primaries;
        break;
      default:
        return base::Error();
    }
    base::Result<uint64_t> n = ReadUint(v);
    if (!n.ok()) return n.error();
    *field = *n;
    return base::Error();
  });
}

base::Error ReadTrackEntry(std::string_view body, Track* t) {
  return ForEachChild(body, [&](uint32_t id, std::string_view v) -> base::Error {
    uint64_t* field = nullptr;
    switch (id) {
      case kIdTrackNumber:
        field = &t->number;
        break;
      case kIdTrackType:
        field = &t->type;
        break;
      case kIdDefaultDuration:
        field = &t->default_duration;
        break;
      case kIdMaxBlockAdditionId:
        field = &t->max_block_addition_id;
        break;
      case kIdCodecId:
        t->codec_id = ReadString(v);
        return base::Error();
      case kIdCodecPrivate:
        t->codec_private.assign(v);
        return base::Error();
      case kIdVideo:
        return ForEachChild(v, [&](uint32_t vid, std::string_view vv) -> base::Error {
          uint64_t* vfield = nullptr;
          switch (vid) {
            case kIdPixelWidth:
              vfield = &t->pixel_width;
              break;
            case kIdPixelHeight:
              vfield = &t->pixel_height;
              break;
            case kIdAlphaMode:
              vfield = &t->alpha_mode;
              break;
            case kIdColour:
              return ReadColour(vv, &t->colour);
            default:
              return base::Error();
          }
          base::Result<uint64_t> n = ReadUint(vv);
          if (!n.ok()) return n.error();
          *vfield = *n;
          return base::Error();
        });
      default:
        return base::Error();
    }
    base::Result<uint64_t> n = ReadUint(v);
    if (!n.ok()) return n.error();
    *field = *n;
    return base::Error();
  });
}

}  // namespace

base::Error Reader::ReadTracks(std::string_view body) {
  base::Error err = ForEachChild(body, [&](uint32_t id, std::string_view v) -> base::Error {
    if (id != kIdTrackEntry) return base::Error();
    Track t;
    if (base::Error e = ReadTrackEntry(v, &t)) return e;
    if (t.number == 0) return base::Error("a track without a number");
    for (const Track& other : info_.tracks) {
      if (other.number == t.number) return base::Error::Format("track %d listed twice", t.number);
    }
    info_.tracks.push_back(std::move(t));
    return base::Error();
  });
  if (err) return Fail(element_start_, base::Format("in Tracks: %v", err));
  if (info_.tracks.empty()) return Fail(element_start_, "the track list is empty");
  return base::Error();
}

base::Error Reader::ReadBlock(std::string_view block, bool simple, bool key, const Frame& extra) {
  if (!have_cluster_time_) return Fail(element_start_, "a block before its Cluster's time stamp");
  Frame f = extra;
  size_t n = 0;
  base::Result<uint64_t> track = ReadVint(block, &n);
  if (!track.ok()) return Fail(element_start_, base::Format("block: %v", track.error()));
  if (block.size() < n + 3) return Fail(element_start_, "a block shorter than its header");
  const auto rel = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint8_t>(block[n]) << 8 |
                                                              static_cast<uint8_t>(block[n + 1])));
  const auto flags = static_cast<uint8_t>(block[n + 2]);
  if (flags & 0x06) return Fail(element_start_, "laced blocks are not read");
  bool known = false;
  for (const Track& t : info_.tracks) known = known || t.number == *track;
  if (!known) {
    return Fail(element_start_,
                base::Format("a block for track %d, which is not in the track list", *track));
  }
  f.track = *track;
  f.timestamp = cluster_time_ + rel;
  f.key = simple ? (flags & 0x80) != 0 : key;
  f.data = block.substr(n + 3);
  if (base::Error err = handler_.OnFrame(f)) return error_ = err;
  return base::Error();
}

base::Error Reader::ReadBlockGroup(std::string_view body) {
  std::string_view block;
  int blocks = 0;
  bool referenced = false;
  Frame extra;
  int mores = 0;
  base::Error err = ForEachChild(body, [&](uint32_t id, std::string_view v) -> base::Error {
    switch (id) {
      case kIdBlock:
        block = v;
        ++blocks;
        return base::Error();
      case kIdReferenceBlock:
        referenced = true;
        return base::Error();
      case kIdBlockAdditions:
        return ForEachChild(v, [&](uint32_t aid, std::string_view more) -> base::Error {
          if (aid != kIdBlockMore) return base::Error();
          if (++mores > 1) return base::Error("more than one BlockMore in a block");
          extra.add_id = 1;  // the default when BlockAddID is absent
          bool have_data = false;
          base::Error e = ForEachChild(more, [&](uint32_t mid, std::string_view mv) -> base::Error {
            if (mid == kIdBlockAddId) {
              base::Result<uint64_t> a = ReadUint(mv);
              if (!a.ok()) return a.error();
              if (*a == 0) return base::Error("a BlockAddID of 0");
              extra.add_id = *a;
            } else if (mid == kIdBlockAdditional) {
              extra.addition = mv;
              have_data = true;
            }
            return base::Error();
          });
          if (e) return e;
          if (!have_data) return base::Error("a BlockMore without BlockAdditional");
          extra.has_addition = true;
          return base::Error();
        });
      default:
        return base::Error();
    }
  });
  if (err) return Fail(element_start_, base::Format("in a BlockGroup: %v", err));
  if (blocks != 1) {
    return Fail(element_start_, base::Format("a BlockGroup with %d blocks", blocks));
  }
  return ReadBlock(block, /*simple=*/false, /*key=*/!referenced, extra);
}

}  // namespace recording::webm
