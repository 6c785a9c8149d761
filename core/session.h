// The core/ folder owns the records of a run and what every subsystem does
// with them: failures as values, the named states, the log, the settings
// registry, the run's own files, the command facts and the transport seam.
// It may use platform/ and parse/; what a higher folder must do for it comes
// through a hook here.
//
// The one record of a run: settings, paths and handles of every file, the
// script text and the read position, the current command, the protocol state
// of the FTP conversation, the sockets, and the flags through which command
// routines and the event dispatch hand control to each other.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/states.h"
#include "parse/reply_parse.h"
#include "parse/name_lines.h"
#include "platform/event_loop.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/tls.h"

namespace vanto {

// Which of the session's sockets an event came from: the command routines
// are handed it with the numbers these messages always had.
enum class SocketMsg : int { NoSocket = 0, CONTROLMSG = 1027, DATA = 1028, LISTEN = 1029 };
using enum SocketMsg;

// The run's own messages, queued on the loop as User messages.
enum RunMsg : uint64_t {
  CONNECTEDMSG = 1032,    // the host lookup has finished
  CANCELMSG = 1033,       // end the run
  PROCESSCOMMAND = 1034,  // start the next step of the run
  RunEnd = 1040,          // the run is over: close everything down
};

// Timers.
constexpr int kWaitTimer = 1035;
constexpr int kTimeoutTimer = 1036;
constexpr int kTimeoutTickMs = 1000;  // how often the idle time is looked at
constexpr int kStartTimer = 1037;
constexpr int kRunLimitTimer = 1038;  // "MaxRunTime": the whole run's deadline
constexpr int kRetryTimer = 1039;     // "RetryWait": the pause before a retry

// Why a command routine is called.
enum class Phase : int {
  Start = 1,          // the command starts
  Network = 2,        // an event of one of its sockets
  LookupDone = 1025,  // the host lookup has finished
  WaitTick = 1030,    // a tick of the wait timer
};

// Command identifiers.
enum CommandId : int {
  kCmdNONE = 0, kCmdCONN = 1, kCmdTYPE = 2, kCmdPASS = 3, kCmdPORT = 4, kCmdUSER = 5,
  kCmdNLST = 6, kCmdQUIT = 7, kCmdRDIR = 8, kCmdMDIR = 9, kCmdCHWD = 10, kCmdLIST = 11,
  kCmdEXEC = 12, kCmdSTOR = 13, kCmdRETR = 14, kCmdMPUT = 15, kCmdMGET = 16,
  kCmdKILL = 17, kCmdDELL = 18, kCmdDELR = 19, kCmdWTIL = 20, kCmdACCT = 22,
  kCmdSMNT = 23, kCmdUDEF = 26, kCmdWFOR = 27, kCmdDIAL = 28, kCmdGOTO = 29,
  kCmdPASV = 30, kCmdWGET = 31,
};

// Size of one receive or send on a data connection.
constexpr size_t kDataBlock = 64 * 1024;
// DataPhaseRec::SpliceFd before a transfer's first read.
constexpr int kSpliceUndecided = -2;
// Size of one receive on the control connection.
constexpr size_t kControlBlock = 512;
// The most connections "Parallel" may ask for.
constexpr int kMaxParallel = 16;

// Connected, UserAccepted and LoggedIn are set by SetLoginState as the login
// passes those points, and cleared only by the connection reset.
struct ProtocolState {
  int LoggedIn = 0;
  int DataPortReady = 0;
  int UserAccepted = 0;
  int Connected = 0;
  int TransferInProgress = 0;
  int WaitingForResponseCode = 0;
};

struct CurrentCommandRec {
  int Id = 0;
  std::string Text;  // the script line; after parsing, its argument
  bool operator==(const CurrentCommandRec&) const = default;
};

// Progress of one kind of transfer (the retrieve and the store each keep one).
struct TransferProgress {
  uint64_t StartTime = 0;  // ProcessClockMs() when the request was sent
  uint64_t Bytes = 0;
  std::string StatName;
  uint64_t LastSecond = 0;
  uint64_t LastRemaining = 0;
  uint64_t LastPercent = 0;
  void Reset() { Bytes = LastSecond = LastRemaining = LastPercent = 0; }
};

// The store's own state while one STOR, APPE or STOU runs.
struct StoreState {
  TransferProgress Progress;
  int EndOfFile = 0;  // nothing more is to be sent
  int SentAll = 0;    // the whole file went out and we closed the data connection
  // The block read from the file (allocated with the first upload), and
  // the part of it that the socket has not taken.
  std::vector<char> Block;
  size_t Offset = 0;
  size_t Pending = 0;
  // "StoreTempName": the file goes to TempName and is renamed to TargetName
  // (RNFR, RNTO) after the server's 226 (RenameStep). TempName is empty
  // when the file goes to its own name.
  std::string TempName;
  std::string TargetName;
  TracedState<StoreRenameStep> RenameStep;
  // "Resume": the server's copy is asked for its size, the store starts at
  // its end with REST, and the whole is checked by size after the 226
  // (ResumeStep). ResumeFrom is where this store began in the file.
  TracedState<StoreResumeStep> ResumeStep;
  uint64_t ResumeFrom = 0;
  std::string Remote;  // the name the file goes to on the server
  // "Resume": the local file this upload began from, as its resume record
  // names it (empty when the store keeps no record). Only an upload with a
  // record of its own beginning is ever continued.
  std::string RecordLocal;
};

// "Resume": a download in image type asks the server for the file's size
// and time first. A part file kept by an earlier attempt goes on only when
// its record says it is part of the same file (same size and time now); the
// part file of this attempt is recorded so that a later one can go on.
struct RetrResumeRec {
  TracedState<RetrCheckStep> Step;  // SIZE, then MDTM (before REST or RETR)
  std::string Remote;       // the remote name the part file is recorded with
  int64_t ServerSize = -1;  // the server's SIZE now; -1 when it has none
  std::string ServerTime;   // the server's MDTM now; empty when it has none
  // The part file kept by an earlier attempt may go on from its end
  // (RestartAt); what its record says of the remote file.
  bool Candidate = false;
  uint64_t EarlierSize = 0;
  std::string EarlierTime;
  // This part file has its record: it stays when the download is cut.
  bool Recorded = false;
};

// The reply reader of the control connection.
struct ReplyReaderState {
  // The code finder with its carry-over (and a passive reply's final line
  // while its end has not arrived). Kept for the whole run, whichever
  // command reads; reset only when a retry drops the connection.
  ReplyCodeFinder Finder;
  // Control-connection bytes received since the last reply that a command
  // accepted (or refused); bounded so that an endless reply ends the run.
  uint64_t BytesWaiting = 0;
  // Why the last 227 (or 229) line gave no usable passive address; empty
  // when it did.
  std::string PassiveProblem;
  // The passive request was EPSV: its reply is "229 ... (|||port|)".
  bool Extended = false;
  // The code of the reply last judged ("230 "), empty when none was seen.
  std::string LastCode;
  // The bytes of the last receive on the control connection.
  std::string LastChunk;
};

// "Retries": a step that failed for a passing reason (the connection lost
// or refused, a 421, 425, 426, 450 or 451) is run again on a new
// connection, after the steps that set the old one up are replayed.
struct RetryRec {
  int Limit = 0;         // "Retries"
  int WaitSeconds = 10;  // "RetryWait", doubled after each retry up to 300
  int Used = 0;
  // The steps of the connection so far, as they succeeded: CONN, USER,
  // PASS, ACCT, TYPE and each CHWD, in order. Kept in memory only.
  std::vector<CurrentCommandRec> Setup;
  // What runs first on the new connection, before the failed line again.
  std::vector<CurrentCommandRec> Replay;
  uint64_t LineStart = 0;  // where the script line now running began
  bool Waiting = false;    // the pause before the retry is running
  // The step now running came from the script or a replay, not from the
  // steps a multi-file command generated: only such steps are set up again.
  bool ScriptStep = true;
};

// FTPS: the settings of the run and the state of the connection's TLS.
struct TlsRec {
  int Mode = 0;         // "FTPS": 0 plain, 1 explicit (AUTH TLS), 2 implicit
  int Verify = 1;       // "FTPSVerify"
  int ProtectData = 1;  // "FTPSProtectData": PROT P (1) or PROT C (0)
  std::string CAFile;   // "FTPSCAFile"
  std::unique_ptr<TlsClient> Client;  // made by the first CONN that needs it
  bool DataProtected = false;  // PROT P accepted: data connections are encrypted
  // The transfer request for the data connection now open has been sent:
  // its handshake may start (some servers drop a data connection that
  // speaks before the request).
  bool RequestSent = false;
};

struct Sockets {
  Socket Control;
  Socket Data;
  Socket Listen;
};

// The receiving side of the data connection of a retrieve, a listing or a
// name list (one runs at a time).
struct DataPhaseRec {
  TransferProgress Progress;  // the retrieve's; its byte count serves each of them
  int CloseSeen = 0;          // empty peeks at the closing data connection so far
  // Close checks in a row that found data waiting while no block was read.
  int StalledCloseChecks = 0;
  uint64_t BytesAtCloseCheck = 0;
  File ListingFile;  // the listing's own file (not LocalFile)
  NameListLines NameList;  // the name list's lines, cut across blocks
  // Received bytes go from the socket through this pipe to the file while
  // the command's sink allows it (see DataSink::direct_fd).
  // The file's descriptor while they do, -1 when they pass through the
  // program, kSpliceUndecided before the transfer's first read.
  Pipe SplicePipe;
  int SpliceFd = kSpliceUndecided;
};

// What the bar and the statistics file remember for the whole run.
struct ProgressDisplayRec {
  int BarBullets = 0;  // bullets last drawn, shared by every caller
  bool StatHeadingWritten = false;
  int StatNextRow = 1;
};

// Dial-up state that lives for the whole run.
struct DialStateRec {
  // Attempts still allowed after the current one; -1 while no DIAL runs.
  int AttemptsLeft = -1;
  // The last DIAL found its entry's connection already up (1), so that a
  // later DIAL -hangup leaves it up; 0 when this run dialled it itself.
  int PreExisting = 0;
};

// Why a step failed, recorded where the failure happens beside its message
// (ErrorText): the retries and the explanations on stderr go by the kind,
// never by the words of the message.
enum class FailKind : uint8_t {
  kNone,
  kOther,         // a failure that no rule looks at
  kScriptRead,    // the script cannot be read
  kPrerequisite,  // the protocol state does not allow the command
  kLookup,        // the host name gave no address
  kSocketEvent,   // a socket reported an error (`role`)
  kSocketCall,    // a socket call failed (connect, send, receive, accept, ...)
  kControlLost,   // the control connection ended or failed while a reply was read
  kReply,         // the server refused (`reply`)
  kLocalOpen,     // a local file cannot be opened for reading (`written`, `path`)
  kLocalCreate,   // a local file cannot be created
  kLocalWrite,    // a local file (or the temporary script) cannot be written
  kHttpLibrary,   // the HTTP library cannot be loaded
  kTimeout,       // the idle time-out
  kCancel,        // Cancel (Esc, Ctrl-C, a cancelled prompt): no message box
};

enum class SocketRole : uint8_t { kNone, kControl, kData, kListen };

struct FailureRec {
  FailKind kind = FailKind::kNone;
  SocketRole role = SocketRole::kNone;
  int socket_error = 0;  // WinSock's number
  bool tls = false;      // the connection's TLS had failed
  std::string reply;     // the refusing reply's code ("421 ")
  std::string written;   // a local path as the script wrote it
  std::string path;      // the Linux path it names
  // The message the record was made with: a message set without a record
  // of its own (or after it) is a failure of kind kOther.
  std::string text;
};

struct Session;
struct Transport;  // core/transport.h

// Where the login and TLS sequence of the control connection stands (see
// LoginState). It changes only through SetLoginState.
class LoginSequence {
 public:
  LoginState get() const { return state_.get(); }
  bool operator==(LoginState v) const { return state_ == v; }

 private:
  friend void SetLoginState(Session& s, LoginState next);
  TracedState<LoginState> state_;
};

// One of the files a run keeps for itself (see core/ownfiles.h).
struct OwnFile {
  std::string what;  // "the log", "the script's settings file", ...
  std::string path;  // absolute, without "." and ".." components
  bool has_id = false;  // the file exists: its device and inode
  dev_t dev = 0;
  ino_t ino = 0;
  bool has_dir = false;  // its directory exists: the directory's device and inode
  dev_t dir_dev = 0;
  ino_t dir_ino = 0;
  std::string base;  // the name in that directory
};

// A copy that another thread (the web fetch worker) may take with it.
using OwnFiles = std::vector<OwnFile>;

// The records of a run, by how long what they hold lives.
//
// The current transfer of a connection: its local file, its part file, what
// it has moved and the state of its data connection. A transfer ends with
// its command; the next one finds the fields as the last left them unless
// its command sets them.
struct TransferRec {
  std::vector<char> DataBuffer = std::vector<char>(kDataBlock);
  int DataAccepted = 0;
  int SkipExistingLocal = 0;
  int StoreUnique = 0;
  int StoreAppend = 0;
  int ClearToSendData = 0;
  // Unless "RetrInPlace" is set, a download goes into PartPath, a file
  // beside its target PartTarget, and takes the target's name only once it
  // is complete; a failed or cut download leaves the target as it was.
  // Empty while no download is under way so.
  std::string PartPath;
  std::string PartTarget;
  uint64_t RestartAt = 0;
  TracedState<RetrRestStep> RestStep;
  RetrResumeRec RetrResume;
  std::string LocalName;
  std::string RemoteName;
  std::string BytesText;
  uint64_t ExpectedSize = 0;
  File LocalFile;
  // The running data transfer.
  DataPhaseRec DataPhase;
  StoreState Store;
};

// One control connection to one server and what goes on over it: the socket
// and its reply reader with the carry-over, TLS, the login and the folder
// state, the transfer type and mode, the data and listening sockets, and the
// current transfer. It lives from CONN to QUIT (ResetConnection).
struct ConnectionRec : TransferRec {
  // What the connection's server is reached through (core/transport.h):
  // chosen by CONN.
  const Transport* Remote = nullptr;
  char ControlBuffer[kControlBlock + 1] = {};
  int ControlBytes = 0;
  ProtocolState CurrentState;
  LoginSequence Login;
  int Reply530Count = 0;
  // The reply line of a login the server refused (a tolerated 530 to PASS),
  // told when a later command finds no login; cleared by USER.
  std::string LoginRefusal;
  char TransferType = 'A';
  int PASVMode = 0;
  int EPSVMode = 0;  // 1: EPSV and EPRT in place of PASV and PORT
  int LastWinsockError = 0;
  uint64_t LookupHandle = 0;
  int Port = 21;
  std::string HostName;
  SockAddr ControlAddress;
  SockAddr PassiveAddress;
  std::string LocalHostName;
  TlsRec Tls;  // before the sockets: they close first
  Sockets Socket;
  // Where the next listening socket's port is looked for (0: not yet).
  uint32_t ListenPorts = 0;
  ReplyReaderState Reader;
  // The addresses the host lookup found, in the resolver's order, set on
  // the loop's thread by the lookup's posted result just before CONNECTEDMSG.
  std::vector<SockAddr> LookupAddresses;
  // The addresses CONN tries in turn, and the one tried now.
  std::vector<SockAddr> ControlAddresses;
  size_t ControlAddressIndex = 0;
  // A read event of the control connection reached a command that does not
  // read it: the next command that does is told again (1) or not (0).
  int ControlReadPending = 0;
  // USER's name, for the password looked up in netrc.
  std::string UserName;
  // The number of the next host lookup (the one CONN waits for is in
  // LookupHandle).
  uint64_t NextLookup = 1;
};

// The display of the run: the status panel's state and the progress bar.
struct DisplayRec {
  ProgressDisplayRec ProgressDisplay;
  // The status panel: it lives from start-up until CANCELMSG; the run's end
  // (the main window's close) runs once.
  bool PanelAlive = false;
  bool PanelClosed = false;
  // "-v": every Debug line is copied to stderr.
  bool VerboseTrace = false;
};

// The run: the script, its position and the sequencer's state, the settings
// read once at start-up, the logs and the run's own files, the marker, the
// outcome and why, the retries, the waits and the multi-file bookkeeping.
// It lives from start-up to the run's end.
struct RunRec {
  std::string NlstPattern;
  int MultiCommand = 0;
  int SavedCommandCount = 0;
  int CommandCount = 0;
  int64_t TempScriptOffset = 0;
  int RestoreBinary = 0;
  int TempScriptActive = 0;
  int Reply550 = 0;
  int CommandBusy = 0;
  int Failed = 0;
  CurrentCommandRec CurrentCommand;
  int Aborted = 0;
  int HTTPNoOverWrite = 0;
  int NoStoreFileError = 0;
  // "RetrInPlace" = 1: RETR writes its target itself, as it is received.
  int RetrInPlace = 0;
  // "Resume" = 1: a part file left by a cut download is kept, and the next
  // RETR of it in image type goes on from its end (REST RestartAt).
  int Resume = 0;
  // "StoreTempName" = 1: stores arrive under a temporary remote name and
  // are renamed after the 226.
  int StoreTempName = 0;
  // "CreateLocalDirs" = 1: RETR and WGET make the missing local folders.
  int CreateLocalDirs = 0;
  // "PORTAnyPeer" = 1: active mode takes a data connection from any peer.
  int PORTAnyPeer = 0;
  // "DeleteAfterGet" = 1: MGET and MGTC delete each remote file (DELE)
  // right after it has come in whole, and no other.
  int DeleteAfterGet = 0;
  // "Parallel" = N (1 to kMaxParallel): a multi-file command spreads its
  // files over N connections; lowered for the run when the server refuses
  // one of them.
  int Parallel = 1;
  // A multi-file command left out a file that the outcome must not hide (a
  // store refused with 550, a name that is one of the run's own files): its
  // other files go on, and the run ends Failure with this text at its KILL.
  std::string LaterFailure;
  // The multiple gets of this run: the remote name of the last retrieve
  // that came in whole (what "DeleteAfterGet" may delete), and the files
  // that a 550 skipped and no later retrieve of the same name fetched, by
  // file name, each with the remote names it was asked for (no DELR of the
  // run deletes a file of such a name; past kMaxSkippedNames,
  // Skipped550Overflow).
  std::string LastFetched;
  std::map<std::string, std::set<std::string>> Skipped550;
  bool Skipped550Overflow = false;
  // The script's resume records (see transfer/resume.h): where they are
  // kept, and whether a file found there was refused (said once).
  std::string ResumeRecordsPath;
  bool ResumeRecordsRefused = false;
  int DELR550OverRide = 0;
  int DirCmdCanDoNothing = 0;
  int DeleteOverRide = 0;
  int DeleteOverRide550 = 0;  // setting "550DeleteOverRide"
  int Silent = 0;
  int Debug = 0;
  int DebugEx = 0;
  int DebugMessages = 0;
  // "StrictScript" = 1: a script slip that would end the run with Success
  // (an unknown word, a line dropped for its ';', two empty lines) fails
  // the run at its start.
  int StrictScript = 0;
  int StatFileOpen = 0;
  int Atom = 0;  // the run marker is held (1) or not (0)
  int TimeOut = 0;
  // Cleared by every activity. The time-out timer's tick that finds it
  // cleared starts the count of silence at IdleSince; the later ticks hold
  // 1 + the whole seconds counted since then.
  int IdleSeconds = 0;
  std::chrono::steady_clock::time_point IdleSince{};
  std::string ErrorText;
  FailureRec Failure;  // why ErrorText was set
  std::string ScriptSettingsPath;
  std::string ScriptPath;
  std::string TempScriptPath;
  std::string ErrorLogPath;
  std::string LogPath;
  std::string SettingsPath;
  File LogFile;
  File StatFile;
  File ErrorLogFile;
  std::vector<char> ScriptText;
  uint64_t ScriptLength = 0;
  uint64_t ScriptPos = 0;
  File TempScriptFile;
  RetryRec Retry;
  // A worker thread is running (1). Set and cleared on the loop's thread
  // only: the worker hands its end back as posted work.
  int WorkerBusy = 0;
  // The worker thread (the web fetch's) and its stop flag, touched on the
  // loop's thread only. A run that ends without waiting for it still stops
  // it and lets it tidy up.
  struct WorkerRec {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> stop;
    WorkerRec() = default;
    WorkerRec(const WorkerRec&) = delete;
    WorkerRec& operator=(const WorkerRec&) = delete;
    ~WorkerRec() {
      if (!thread.joinable()) return;
      if (stop) stop->store(true);
      thread.join();
    }
  } Worker;
  // Not part of the documented record: the script name as given, and the
  // run marker file held while the run lasts.
  std::string ScriptName;
  File RunMarker;
  std::string RunMarkerPath;  // where the marker file stands while held
  // A start-up fault that must end the run at its initialisation: a link
  // standing at the name of the log, the error log or the temporary script.
  std::string StartupError;
  // Why a local file could not be written or created (the path and the
  // system's reason), for the explanation on stderr of the failure that
  // follows; the documented error text stays as it is.
  std::string LocalFileProblem;
  // The number of the script line just parsed when it holds a NUL byte
  // (which would cut its argument short), else 0: such a line is not run.
  uint64_t NulLineNumber = 0;
  // DIAL's attempt counter and what it found already up.
  DialStateRec Dial;
  // WFOR and WTIL: the ticks of a wait so far and its length, or the clock
  // time it waits for.
  struct WaitRec {
    int Ticks = 0;
    int Target = 0;
    int Hour = 0;
    int Minute = 0;
  } Wait;
  // Why the script ended before its last line, said on stderr at the end.
  std::string EndNote;
  // The run's own files, which no listed name may replace: taken when a
  // name list starts (one runs at a time).
  OwnFiles ListOwnFiles;
  // The way back to the event dispatch, set when it takes the run over
  // (StartStatusPanel): a step that ends outside a message of the loop (the
  // host lookup's result, the web fetch worker's end) is handed on through
  // these, so that no lower layer reaches up for the dispatch.
  struct DispatchHooks {
    void (*OnRunMessage)(Session& s, RunMsg m, int event, int error) = nullptr;
    void (*ApplyCompletionRule)(Session& s, int result) = nullptr;
    // A socket's event, with the socket it came from.
    void (*OnSocket)(Session& s, SocketMsg from, int event, int error) = nullptr;
    // A tick of one of the session's timers (SetRunTimer).
    void (*OnTimer)(Session& s, int id) = nullptr;
  } Dispatch;
  // Where the numbers of this session's timers start in the loop: each
  // session that shares the loop has a range of its own.
  int TimerBase = 0;
  // "Parallel": the run's extra connections. Each is a session of its own
  // that takes whole files of a multi-file command's generated lines.
  struct LaneRec {
    // The run's first connection, whose log, error log, statistics file
    // and multi-file bookkeeping an extra one writes to; null on the first.
    Session* Lead = nullptr;
    // Its number k (the first connection is 1): "[k] " begins its log lines.
    int Number = 1;
    bool LineStart = true;  // its last log text ended its line
    // The lines it has still to run, and those of its current file (run
    // again after a retry). The first connection keeps the rest of its
    // current file's lines here while extra connections are open.
    std::deque<std::string> Lines;
    std::vector<std::string> FileLines;
    // The set-up (connect, login, type, folders) it was opened with.
    std::vector<CurrentCommandRec> SetUp;
    bool Ready = false;  // set up: it takes files
    bool Busy = false;   // its set-up or a file is running
    bool Gone = false;   // closed: it takes nothing more
  } Lane;
  // On the first connection: the extra ones (connection k is Lanes[k - 2]),
  // the first failure of any connection while others still had a file
  // running (the run ends with it once they are done), and whether the
  // first connection waits for them.
  std::vector<std::unique_ptr<Session>> Lanes;
  FailureRec LaneFailure;
  std::string LaneFailureText;
  bool WaitingForLanes = false;
  // The run's end waits for the extra connections' current files; it
  // does not wait after Cancel, a close request or "MaxRunTime".
  bool EndPending = false;
  bool RunLimitReached = false;
};

// The one record of a run, made of the records above; every field keeps the
// name it has always had.
struct Session : RunRec, ConnectionRec, DisplayRec {};

// The session that holds the run's outputs and bookkeeping: the first
// connection's, for an extra connection as for the first itself.
inline Session& LeadOf(Session& s) { return s.Lane.Lead != nullptr ? *s.Lane.Lead : s; }
inline const Session& LeadOf(const Session& s) { return s.Lane.Lead != nullptr ? *s.Lane.Lead : s; }

// Queues one of the run's own messages for this session, behind everything
// already waiting.
void PostRun(Session& s, RunMsg m);
// The handler a socket of this session registers with the loop: its events
// reach this session's dispatch, marked with the socket they came from.
SocketHandler SessionSocket(Session& s, SocketMsg from);
// The session's timers (kWaitTimer and the others): each session has its
// own, and their ticks reach its dispatch. False when the timer cannot be
// set.
bool SetRunTimer(Session& s, int id, int period_ms);
void KillRunTimer(Session& s, int id);

// The run reset: called once by start-up.
void InitSession(Session& s);
// The connection reset: by InitSession, and by QUIT once its reply is in.
void ResetConnection(Session& s);

// The one way the login sequence changes: reports the step, and raises the
// flags of CurrentState that the new step implies (Connected from Connected
// on, UserAccepted from UserAccepted on, LoggedIn from LoggedIn on); Closed
// clears them. No other step lowers them: a new CONN on a connection that
// was not reset keeps them, as it always did.
void SetLoginState(Session& s, LoginState next);
// The login has come at least as far as `level`: a step back (a second USER
// on a logged-in connection) is no step.
void ReachLogin(Session& s, LoginState level);


// A failure: its kind is recorded with its message, which becomes
// ErrorText. Returns 0, a failed routine's result.
int Fail(Session& s, FailKind kind, std::string text);
// The same for a socket: the role and WinSock's number are recorded too
// (and kept in LastWinsockError).
int FailSocket(Session& s, FailKind kind, SocketRole role, int error, std::string text);
// The same for a local file, named as the script wrote it (`written`).
int FailLocal(Session& s, FailKind kind, const std::string& written, std::string text);
// The record of the failure whose message is `message`: a message set
// without a record of its own is a failure of kind kOther.
const FailureRec& FailureOf(const Session& s, const std::string& message);

}  // namespace vanto
