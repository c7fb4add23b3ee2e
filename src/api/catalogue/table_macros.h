// Meanings of the table's cells for the C++ types of the typed calls. Included right
// before the table and undone by table_macros_end.h; no include guard on purpose.

#define P_ ::vorn::api::Args<>
#define P_I ::vorn::api::Args<::vorn::api::IdArg>
#define P_S ::vorn::api::Args<::vorn::api::TextArg>
#define P_Q ::vorn::api::Args<::vorn::api::TextArg>
#define P_II ::vorn::api::Args<::vorn::api::IdArg, ::vorn::api::IdArg>
#define P_IS ::vorn::api::Args<::vorn::api::IdArg, ::vorn::api::TextArg>
#define P_SI ::vorn::api::Args<::vorn::api::TextArg, ::vorn::api::IdArg>
#define P_SS ::vorn::api::Args<::vorn::api::TextArg, ::vorn::api::TextArg>
#define P_IIS ::vorn::api::Args<::vorn::api::IdArg, ::vorn::api::IdArg, ::vorn::api::TextArg>
#define Q_NONE ::vorn::api::NoQuery
#define Q_REC(R) ::vorn::api::records::R
#define Q_ARG(K) ::vorn::api::NoQuery
#define B_NONE ::vorn::api::NoBody
#define B_REC(R) ::vorn::api::records::R
#define B_JSON ::vorn::api::JsonValue
#define B_FORM ::vorn::api::NoBody
#define A_NONE ::vorn::api::NoAnswer
#define A_ONE(R) ::vorn::api::One<::vorn::api::records::R>
#define A_LIST(R) ::vorn::api::List<::vorn::api::records::R>
#define A_MAP(R) ::vorn::api::Map<::vorn::api::records::R>
#define A_RAW ::vorn::api::RawBytes
#define A_JSON ::vorn::api::JsonAnswer
#define A_STREAM ::vorn::api::NoAnswer

// Only plain operations become `Op` members; the variants are written by hand.
#define VORN_IF_PLAIN_V_PLAIN(...) __VA_ARGS__
#define VORN_IF_PLAIN_V_VERSION2(...)
#define VORN_IF_PLAIN_V_USAGE_LIMIT(...)
#define VORN_IF_PLAIN_V_MESH_FILTER(...)
#define VORN_IF_PLAIN_V_CONDITIONAL(...)
#define VORN_IF_PLAIN_V_ENROL(...)
#define VORN_IF_PLAIN_V_FORM(...)
#define VORN_IF_PLAIN_V_RAW_DOWNLOAD(...)
#define VORN_IF_PLAIN_V_EVENT_STREAM(...)
#define VORN_IF_PLAIN_V_ACTION(...)
