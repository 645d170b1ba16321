#include "tools/record/input.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>
#include <string_view>
#include <thread>
#include <utility>

#include <mediafiles/h264-parser.h>

#include "tools/failure.h"
#include "tools/print.h"

namespace tools {

namespace {

constexpr rational to_rational(AVRational value)
{
    return {value.num, value.den};
}

bool is_positive(AVRational value)
{
    return value.num > 0 && value.den > 0;
}

/* The rate that the source states or that probing found; 25 is what libavformat takes for raw video, too. */
rational frame_rate_of(const AVStream *stream, const input_options &options)
{
    if (options.frame_rate) return *options.frame_rate;
    if (is_positive(stream->avg_frame_rate)) return to_rational(stream->avg_frame_rate);
    if (is_positive(stream->r_frame_rate)) return to_rational(stream->r_frame_rate);
    return {25, 1};
}

rational frame_duration_of(codec kind, const AVCodecParameters *parameters, rational frame_rate)
{
    return kind == codec::aac ? rational{1024, parameters->sample_rate} : rational{frame_rate.den, frame_rate.num};
}

std::span<const uint8_t> extradata(const AVCodecParameters *parameters)
{
    return {parameters->extradata, static_cast<size_t>(std::max(parameters->extradata_size, 0))};
}

uint32_t channels_of(const AVCodecParameters *parameters)
{
    return static_cast<uint32_t>(parameters->ch_layout.nb_channels);
}

uint32_t rate_of(const AVCodecParameters *parameters)
{
    return static_cast<uint32_t>(parameters->sample_rate);
}

codec codec_of(const AVCodecParameters *parameters)
{
    switch (parameters->codec_id) {
    case AV_CODEC_ID_H264:
        return codec::h264;
    case AV_CODEC_ID_HEVC:
        return codec::h265;
    default:
        return codec::aac;
    }
}

mp4_track_desc describe(codec kind, const AVCodecParameters *parameters)
{
    mp4_track_desc description{};
    if (kind == codec::aac) {
        description.type = MP4_TRACK_AAC;
        description.audio = {channels_of(parameters), 16, rate_of(parameters)};
    } else {
        description.type = kind == codec::h264 ? MP4_TRACK_H264 : MP4_TRACK_H265;
        description.video = {static_cast<uint32_t>(parameters->width), static_cast<uint32_t>(parameters->height), 0};
    }
    return description;
}

/* Length-prefixed NAL units, as in MP4 and Matroska files, become Annex B; everything else passes as it is. */
filter_ptr make_filter(const AVStream *stream)
{
    const AVCodecParameters *parameters = stream->codecpar;
    const auto header = extradata(parameters);
    const bool length_prefixed = !header.empty() && header[0] == 1;
    const char *name = "null";
    if (length_prefixed && parameters->codec_id == AV_CODEC_ID_H264) name = "h264_mp4toannexb";
    if (length_prefixed && parameters->codec_id == AV_CODEC_ID_HEVC) name = "hevc_mp4toannexb";

    AVBSFContext *made = nullptr;
    if (av_bsf_list_parse_str(name, &made) < 0) throw std::bad_alloc();
    filter_ptr filter(made);
    filter->time_base_in = stream->time_base;
    if (avcodec_parameters_copy(filter->par_in, parameters) < 0) throw std::bad_alloc();
    const int result = av_bsf_init(filter.get());
    if (result < 0) throw std::invalid_argument("its parameter sets cannot be read: " + libav_error(result));
    return filter;
}

std::string kind_and_codec(const AVStream *stream)
{
    const char *kind = av_get_media_type_string(stream->codecpar->codec_type);
    return std::string(kind ? kind : "unknown") + ", " + avcodec_get_name(stream->codecpar->codec_id);
}

/* Why a stream cannot be recorded; empty when it can. */
std::string objection_to(const AVStream *stream)
{
    const AVCodecParameters *parameters = stream->codecpar;
    switch (parameters->codec_id) {
    case AV_CODEC_ID_H264:
    case AV_CODEC_ID_HEVC:
        if ((stream->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0) return "an attached picture is no video";
        if (parameters->width < 1 || parameters->height < 1) return "no frame with a picture size has come";
        if (parameters->width > UINT16_MAX || parameters->height > UINT16_MAX)
            return print("pictures of %dx%d; up to 65535x65535 can be recorded", parameters->width, parameters->height);
        return {};
    case AV_CODEC_ID_AAC:
        if (parameters->profile != FF_PROFILE_UNKNOWN && parameters->profile != FF_PROFILE_AAC_LOW) {
            const char *profile = avcodec_profile_name(parameters->codec_id, parameters->profile);
            return "profile " + std::string(profile ? profile : "unknown") + "; only AAC-LC can be recorded";
        }
        return objection(extradata(parameters), rate_of(parameters), channels_of(parameters));
    default:
        return "only H.264, H.265 and AAC-LC can be recorded";
    }
}

/* The parameter sets that a stream has beside its frames, as they stand in Annex B; none for other forms. */
bool has_start_code(std::span<const uint8_t> bytes)
{
    return bytes.size() > 4 && bytes[0] == 0 && bytes[1] == 0 && (bytes[2] == 1 || (bytes[2] == 0 && bytes[3] == 1));
}

bool has_sequence_set(codec kind, std::span<const uint8_t> unit)
{
    constexpr unsigned h264_set = 7, h265_set = 33; // nal_unit_type
    uint32_t offset, length;
    while (h264_parser_find_start_code(unit.data(), static_cast<uint32_t>(unit.size()), &offset, &length)) {
        unit = unit.subspan(offset + length);
        if (unit.empty()) break;
        if (kind == codec::h264 ? (unit[0] & 0x1Fu) == h264_set : (unit[0] >> 1 & 0x3Fu) == h265_set) return true;
    }
    return false;
}

/* "v", "a:1" or "3" name a stream; its number counts all streams, or those of its kind. */
bool is_named(const AVFormatContext *format, const AVStream *stream, const std::string &name)
{
    const AVMediaType type = stream->codecpar->codec_type;
    const char letter = type == AVMEDIA_TYPE_VIDEO ? 'v' : type == AVMEDIA_TYPE_AUDIO ? 'a' : '?';
    if (name == std::to_string(stream->index)) return true;
    if (name[0] != letter) return false;
    int before = 0;
    for (int i = 0; i < stream->index; ++i) before += format->streams[i]->codecpar->codec_type == type;
    return name.size() == 1 || name.substr(1) == print(":%d", before);
}

/* Raw streams have no clock of their own; what RTP brings counts from the connection's beginning. */
bool has_stamps(const AVInputFormat *format)
{
    constexpr std::string_view without[] = {"aac", "h264", "hevc", "rtsp", "sdp", "rtp"};
    return (format->flags & AVFMT_NOTIMESTAMPS) == 0 && std::ranges::find(without, format->name) == std::end(without);
}

/* How many bytes a RIFF file has by the sizes of its chunks, the last of which may be cut off. */
int64_t size_of_chunks(AVIOContext *file, int64_t size)
{
    constexpr int64_t header = 8; // fourcc, size
    int64_t end = 0;
    while (end + header <= size && avio_seek(file, end + header / 2, SEEK_SET) >= 0) {
        const int64_t payload = avio_rl32(file);
        if (payload == 0) break; // whoever wrote it could not go back
        end += header + payload + payload % 2;
    }
    return end;
}

/* What no further attempt would change. */
bool is_permanent(int result)
{
    constexpr int errors[] = {AVERROR_PROTOCOL_NOT_FOUND, AVERROR_DEMUXER_NOT_FOUND, AVERROR_OPTION_NOT_FOUND,
                              AVERROR(EINVAL), AVERROR(ENOSYS)};
    return std::ranges::find(errors, result) != std::end(errors);
}

/* Why a source cannot be opened, with what helps; others in libavformat's words. */
std::string reason(int result, const source_name &name)
{
    const bool is_playlist = name.shown.find(".m3u") != std::string::npos;
    if (result == AVERROR_INVALIDDATA && is_playlist)
        return "the playlist is damaged, or leads to a protocol that is not allowed; if you trust it: --input-option "
               "protocol_whitelist=http,https,tcp,tls,crypto,file";
    if (result == AVERROR(EIO) && !name.is_connection) return words_of(EIO);
    constexpr struct {
        int error;
        const char *text;
    } known[] = {
        {AVERROR_INVALIDDATA, "no known format; raw streams need --format"},
        {AVERROR_EOF, "no frame found in it"},
        {AVERROR_PROTOCOL_NOT_FOUND,
         "there is no protocol of this name; write an address as rtsp://HOST/..., a file as ./NAME"},
        {AVERROR_HTTP_UNAUTHORIZED, "user and password are missing or wrong (401); write "
                                    "SCHEME://USER:PASSWORD@HOST/..."},
        {AVERROR_HTTP_FORBIDDEN, "the server forbids it (403); try another user, or change the rights there"},
        {AVERROR_HTTP_NOT_FOUND, "the server has nothing of that name (404); check the path"},
        {AVERROR_HTTP_SERVER_ERROR, "an error within the server (5xx); look into its log, or restart it"},
        {AVERROR(ECONNREFUSED), "nothing listens there (Connection refused); check host and port"},
        {AVERROR(EIO), "no answer from this host, or there is none of that name; check name and network"},
    };
    const auto *found = std::ranges::find(known, result, [](const auto &each) { return each.error; });
    return found != std::end(known) ? found->text : libav_error(result);
}

/* What does not look like the format that was asked for. */
std::string reason(int result, const source_name &name, const input_options &options)
{
    if (!options.format) return reason(result, name);
    if (result == AVERROR_PROTOCOL_NOT_FOUND) return "this protocol cannot be read with --format; leave that out";
    if (result != AVERROR_INVALIDDATA && result != AVERROR_EOF) return reason(result, name);
    return std::string("no frame found in it; --format ") + options.format->name + " may be wrong";
}

[[noreturn]] void throw_open_failure(const source_name &name, const input_options &options, int result)
{
    const std::string why = reason(result, name, options);
    if (is_permanent(result)) throw permanent_failure("cannot open", name.shown, why);
    throw failure("cannot open", name.shown, why);
}

/* Options that libavformat would otherwise leave at what suits a player. */
void complete_options(const source_name &name, const input_options &options, AVDictionary **to)
{
    const auto preset = [&](const char *key, const char *value) { av_dict_set(to, key, value, 0); };
    if (name.scheme.starts_with("rtsp")) preset("rtsp_transport", "tcp"); // which loses nothing on the way
    if (name.scheme == "udp") preset("overrun_nonfatal", "1");
    for (const auto &[key, value] : options.options) av_dict_set(to, key.c_str(), value.c_str(), 0);
}

} // namespace

source_stream::source_stream(const AVStream *stream, const input_options &options)
    : source_(stream), kind_(codec_of(stream->codecpar)), description_(describe(kind_, stream->codecpar)),
      filter_(make_filter(stream)), frame_rate_(frame_rate_of(stream, options)),
      clock_(to_rational(stream->time_base), frame_duration_of(kind_, stream->codecpar, frame_rate_),
             start().value_or(0)),
      needs_sets_(kind_ != codec::aac && has_start_code(extradata(stream->codecpar)))
{
    if (kind_ != codec::aac) order_.emplace(filter_->par_out);
}

std::optional<int64_t> source_stream::start() const
{
    if (source_->start_time == AV_NOPTS_VALUE) return std::nullopt;
    return to_nanoseconds(source_->start_time, to_rational(source_->time_base));
}

stream_info source_stream::info() const
{
    stream_info result{source_->index, kind_, description_, std::nullopt};
    if (kind_ != codec::aac && source_->start_time == AV_NOPTS_VALUE) result.timed_by = frame_rate_;
    return result;
}

frame source_stream::convert(packet_ptr packet)
{
    ++packets_;
    frame result;
    std::optional<int64_t> timestamp;
    if (packet->pts != AV_NOPTS_VALUE)
        timestamp = packet->pts;
    else if (packet->dts != AV_NOPTS_VALUE)
        timestamp = packet->dts;
    result.time = clock_.next(timestamp);
    result.damaged = (packet->flags & AV_PKT_FLAG_CORRUPT) != 0;

    /* The filter would take an empty packet for the end of the stream. */
    result.readable = packet->size == 0 || (av_bsf_send_packet(filter_.get(), packet.get()) == 0 &&
                                            av_bsf_receive_packet(filter_.get(), packet.get()) == 0);
    if (needs_sets_ && result.readable && packet->size > 0) prepend_parameter_sets(packet.get());
    if (order_ && result.readable && packet->size > 0) result.reordered = order_->goes_back(packet.get());
    result.packet = std::move(packet);
    return result;
}

/* Some cameras send the parameter sets in the description of the session alone. */
void source_stream::prepend_parameter_sets(AVPacket *packet)
{
    const bool has_own = has_sequence_set(kind_, {packet->data, static_cast<size_t>(packet->size)});
    if (!has_own && (packet->flags & AV_PKT_FLAG_KEY) == 0) return;
    needs_sets_ = false;
    if (has_own) return;
    const auto sets = extradata(source_->codecpar);
    const auto length = static_cast<int>(sets.size());
    if (av_grow_packet(packet, length) < 0 || av_packet_make_writable(packet) < 0) throw std::bad_alloc();
    std::memmove(packet->data + length, packet->data, static_cast<size_t>(packet->size - length));
    std::ranges::copy(sets, packet->data);
}

int source_stream::missing() const
{
    return avformat_index_get_entries_count(source_) - packets_;
}

AVIOInterruptCB patience::callback()
{
    return {[](void *self) -> int { return static_cast<const patience *>(self)->is_over(); }, this};
}

input::input(const input_options &options, const source_name &name, patience &patience)
    : options_(options), name_(name), patience_(patience), format_(open())
{
    for (unsigned i = 0; i < format_->nb_streams; ++i) {
        format_->streams[i]->discard = AVDISCARD_ALL;
        select(format_->streams[i]);
    }
    for (source_stream &stream : streams_) format_->streams[stream.source()->index]->discard = AVDISCARD_DEFAULT;
    learn_facts();
}

format_ptr input::open()
{
    const auto file = name_.file();
    if (file && S_ISREG(file->st_mode) && file->st_size == 0) throw failure("cannot read", name_.shown, "it is empty");
    AVFormatContext *context = avformat_alloc_context();
    if (!context) throw std::bad_alloc();
    context->interrupt_callback = patience_.callback();
    const std::string allowed = name_.allowed_protocols();
    if (!allowed.empty()) context->protocol_whitelist = av_strdup(allowed.c_str());
    AVDictionary *wanted = nullptr;
    complete_options(name_, options_, &wanted);
    int result = avformat_open_input(&context, name_.url.c_str(), options_.format, &wanted);
    format_ptr format(result >= 0 ? context : nullptr);
    const AVDictionaryEntry *unknown = nullptr; // what is left over
    while ((unknown = av_dict_get(wanted, "", unknown, AV_DICT_IGNORE_SUFFIX)) &&
           !options_.options.contains(unknown->key))
        ;
    const std::string unused = unknown ? unknown->key : "";
    av_dict_free(&wanted);

    const auto end_if_cancelled = [&] {
        if (patience_.is_cancelled()) throw failure("stopped", name_.shown, "nothing was recorded yet");
        if (patience_.is_over())
            throw failure("cannot open", name_.shown, "no answer, or no media; check that it sends");
    };
    end_if_cancelled();
    if (result < 0) throw_open_failure(name_, options_, result);
    if (!unused.empty())
        throw permanent_failure("cannot open", name_.shown, "it takes no option " + unused + "; check --input-option");
    /* Frames are not counted to guess a rate: without timestamps that would delay a live source for seconds. */
    format->fps_probe_size = 0;
    result = avformat_find_stream_info(format.get(), nullptr);
    end_if_cancelled();
    if (result < 0) throw failure("cannot read", name_.shown, reason(result, name_, options_));
    return format;
}

bool input::is_wanted(const AVStream *stream) const
{
    const AVMediaType type = stream->codecpar->codec_type;
    if ((options_.no_audio && type == AVMEDIA_TYPE_AUDIO) || (options_.no_video && type == AVMEDIA_TYPE_VIDEO))
        return false;
    const auto names_it = [&](const std::string &name) { return is_named(format_.get(), stream, name); };
    return options_.streams.empty() || std::ranges::any_of(options_.streams, names_it);
}

void input::select(const AVStream *stream)
{
    if (!is_wanted(stream)) return;
    std::string why = objection_to(stream);
    if (why.empty()) {
        try {
            streams_.emplace_back(stream, options_);
            return;
        } catch (const std::invalid_argument &unusable) {
            why = unusable.what();
        }
    }
    facts_.others.push_back({stream->index, kind_and_codec(stream), why});
}

std::string input::why_nothing() const
{
    if (!facts_.others.empty() || format_->nb_streams == 0) return "none of its streams can be recorded";
    std::string options, streams;
    for (const std::string &each : options_.streams) options += "--map " + each + " ";
    if (options_.no_audio) options += "--no-audio ";
    if (options_.no_video) options += "--no-video ";
    for (unsigned i = 0; i < format_->nb_streams; ++i)
        streams += (i == 0 ? "" : "; ") + std::to_string(i) + ": " + kind_and_codec(format_->streams[i]);
    return options + "leaves none of its streams (" + streams + ")";
}

void input::learn_facts()
{
    std::optional<int64_t> earliest;
    for (const source_stream &stream : streams_) {
        facts_.streams.push_back(stream.info());
        const auto start = stream.start();
        if (start && (!earliest || *start < *earliest)) earliest = start;
    }
    latest_ = facts_.start = earliest.value_or(0);
    if (format_->duration != AV_NOPTS_VALUE && format_->duration > 0)
        facts_.duration = to_nanoseconds(format_->duration, {1, AV_TIME_BASE});

    /* What the demuxer has a connection of its own for cannot wait. */
    const char *protocol = format_->pb ? avio_find_protocol_name(format_->url) : "rtp";
    constexpr std::string_view datagrams[] = {"udp", "udplite", "rtp", "srtp", "srt"};
    facts_.can_wait = !protocol || std::ranges::find(datagrams, protocol) == std::end(datagrams);
    const bool has_end = facts_.duration || (format_->pb && avio_size(format_->pb) > 0);
    facts_.is_live = name_.comes_and_goes && !has_end;
    facts_.is_stamped = !options_.by_arrival && has_stamps(format_->iformat);
    facts_.may_jump = facts_.is_live || (format_->iformat->flags & AVFMT_TS_DISCONT) != 0;
}

std::optional<frame> input::read()
{
    for (;;) {
        packet_ptr packet(av_packet_alloc());
        if (!packet) throw std::bad_alloc();
        int result = av_read_frame(format_.get(), packet.get());
        /* Demuxers report the end where the transport below them has failed. */
        if (result == AVERROR_EOF && format_->pb && format_->pb->error < 0) result = format_->pb->error;
        if (patience_.is_cancelled()) return std::nullopt;
        /* What was interrupted says so once more after the frames that were read before. */
        if (result == AVERROR_EXIT || (result < 0 && patience_.is_over()))
            throw silence("no data", name_.shown, "it is silent");
        if (result == AVERROR_EOF) {
            check_completeness();
            return std::nullopt;
        }
        if (result == AVERROR(EAGAIN)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        if (result < 0)
            throw failure("reading stopped", name_.shown,
                          name_.is_connection ? libav_error(result) : reason(result, name_));

        for (size_t i = 0; i < streams_.size(); ++i) {
            if (streams_[i].source()->index != packet->stream_index) continue;
            frame next = streams_[i].convert(std::move(packet));
            next.stream = i;
            next.arrival = steady::now();
            latest_ = std::max(latest_, next.time);
            return next;
        }
    }
}

/* What is cut off is seen where the format says how long the whole is. */
void input::check_completeness() const
{
    const auto end_early = [&](const std::string &why) {
        throw failure("reading stopped", name_.shown, why + "; what is there was recorded");
    };
    for (const source_stream &stream : streams_) {
        if (stream.missing() <= 0) continue;
        end_early(std::to_string(stream.missing()) + " frames of stream " + std::to_string(stream.source()->index) +
                  " are missing at its end");
    }
    const bool is_stated = format_->duration_estimation_method == AVFMT_DURATION_FROM_STREAM;
    const int64_t read = latest_ - facts_.start;
    if (is_stated && facts_.duration && streams_.size() == format_->nb_streams && read < *facts_.duration - second)
        end_early(print("it is cut off: %.1f of %.1f s are there", seconds(read), seconds(*facts_.duration)));
    if (facts_.is_live || !format_->pb) return;
    const std::string_view name = format_->iformat->name;
    const int64_t size = avio_size(format_->pb);
    constexpr int64_t packets[] = {188, 192, 204};
    if (name == "mpegts" && size > 0 && std::ranges::all_of(packets, [&](int64_t each) { return size % each != 0; }))
        end_early("it is cut off within a packet");
    if (name == "avi")
        if (const int64_t stated = size_of_chunks(format_->pb, size); stated > size)
            end_early(print("it is cut off: %jd of %jd bytes are there", intmax_t{size}, intmax_t{stated}));
}

} // namespace tools
