// Our stand-in for a microcontroller's firmware. It speaks the block protocol (with
// sequence numbers, acknowledgements and negative acknowledgements) over a
// pseudo-terminal, a UDP socket on loopback, a stream socket or CAN frames on a socket
// pair; serves its data dictionary zlib-compressed through identify; keeps a clock of
// configurable frequency, drift and offset; answers the configuration, clock, stats
// and shutdown commands; records every command it accepts, decoded, in order; and
// injects faults on request.
//
// Behind the protocol it runs the board's peripherals on its own clock: digital
// outputs and hardware/software PWM with scheduled changes and a max-duration
// watchdog, analog inputs that report on their schedule from values a test sets,
// endstops that a test (or a stepper's position) drives, trigger synchronisation
// objects with their timeout, and steppers whose queued steps are executed at their
// clocks so that the position is known at any moment.
#pragma once

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/msgproto/parser.h"
#include "sim/mcu/bed_probe.h"
#include "sim/mcu/bus_devices.h"
#include "sim/mcu/maker_devices.h"

namespace sim::mcu {

extern const char* const kDictionaryFixture;
class ThermalPlant;
struct StepSegment;
struct DeferredProbeRun;
struct EddyModel;

struct Options {
  double freq = 16000000.;   // ticks per second of the simulated clock
  double drift_ppm = 0.;     // how much faster (+) or slower the clock runs
  std::uint64_t offset = 0;  // clock value at start
  int serial_baud = 250000;
  int receive_window = 192;
  double stats_interval = 5.;  // seconds between "stats" reports; 0 for none
  std::string dictionary = kDictionaryFixture;  // JSON text; CLOCK_FREQ etc. are filled in
  int move_count = 1024;     // "move_count" reported once configured
  std::uint16_t default_adc = 2048;  // reading of an analog pin that no test has set
};

// Trigger reasons as the host numbers them.
inline constexpr int kReasonEndstopHit = 1;
inline constexpr int kReasonHostRequest = 2;
inline constexpr int kReasonPastEndTime = 3;
inline constexpr int kReasonCommsTimeout = 4;

// One change of an output pin: the clock it took effect and the new wire value (the
// level of a digital output, the on-ticks of a software PWM pin, the duty value of a
// hardware PWM pin).
struct PinChange {
  std::uint64_t clock = 0;
  std::uint32_t value = 0;
  bool operator==(const PinChange&) const = default;
};

struct OutputState {
  enum class Kind { kDigital, kSoftPwm, kHardPwm };
  Kind kind = Kind::kDigital;
  int oid = 0;
  std::uint32_t value = 0;          // current wire value
  std::uint32_t default_value = 0;  // the value it takes on shutdown
  std::uint32_t cycle_ticks = 0;    // PWM period (0 for a plain digital output)
  double duty = 0.;                 // fraction of time the pin is high
};

struct TrsyncState {
  bool can_trigger = false;
  int trigger_reason = 0;
  std::uint64_t trigger_clock = 0;
  std::vector<int> steppers;  // oids stopped when it triggers
};

struct StepperState {
  std::int64_t position = 0;     // steps executed so far, signed by direction
  std::size_t queued_moves = 0;  // queue_step commands not yet finished
  bool stopped = false;          // stopped by a trigger, until reset_step_clock
  std::uint64_t last_step_clock = 0;
};

class SimMcu {
 public:
  static common::Result<std::unique_ptr<SimMcu>> Create(Options options);
  ~SimMcu();

  // Transports; exactly one is attached before Start.
  // A pseudo-terminal whose slave path the host opens.
  common::Result<std::string> OpenPty();
  // A UDP socket on 127.0.0.1 (port 0 picks one); returns the bound port. Replies go
  // to the last sender.
  common::Result<int> OpenUdp(int port = 0);
  // A connected byte stream (one end of a socket pair or pipe); the sim takes the fd.
  void AttachStream(int fd);
  // CAN frames (struct can_frame) on a datagram socket pair. The host's frame on the
  // admin id assigns the node id of `uuid`; before that `nodeid` is used.
  void AttachCan(int fd, std::uint64_t uuid, int nodeid = 0);

  void Start();
  void Stop();

  // Fault injection; each count applies to the next blocks, one at a time.
  void DropReceived(int blocks);
  void CorruptReceived(int blocks);
  void DropSent(int blocks);
  // Loses the next `blocks` blocks that carry the response `name` ("trsync_state"),
  // only those whose `field` has `value` where a field is given, everything else
  // going through: a report lost on the line without the traffic around it. 0 forgets
  // the losses of that response still to come.
  void DropSentResponses(int blocks, const std::string& name, const std::string& field = "", std::int64_t value = 0);
  void CorruptSent(int blocks);
  // Stop answering (input is read and thrown away) or resume.
  void SetSilent(bool silent);
  // The board's thread stops for that long from its next wake-up, as a simulator that a
  // loaded machine deschedules does; what arrives meanwhile is taken when it runs again.
  void Stall(double seconds);
  // Enters the shutdown state and reports it with this reason.
  void SendShutdown(const std::string& reason = "Simulated shutdown");
  void SendStarting();
  // Moves the clock by `ticks` at once.
  void JumpClock(std::int64_t ticks);

  // Peripherals, for tests. Pins are named as in the dictionary ("PA1").
  // The level an endstop pin reads from now on (0 or 1).
  void SetEndstop(const std::string& pin, int level);
  // The endstop pin follows a stepper: it reads 1 while the stepper's position is at or
  // below `position` (`at_or_below`) or at or above it, else 0.
  void BindEndstopToStepper(const std::string& pin, int stepper_oid, std::int64_t position, bool at_or_below);
  // The pin is a bed probe (bed_probe.h): it reads 1 while the tip is at or below the bed.
  void SetProbe(const std::string& pin, const BedProbe& probe);
  // The bed under the probe on `pin`; false when the pin has none.
  bool SetBedSurface(const std::string& pin, const BedSurface& bed);
  // Makes the probe of `pin` ride on a gantry of Z motors; false without a probe there.
  bool SetGantry(const std::string& pin, std::vector<GantryPivot> pivots);
  // The raw reading (0..ADC_MAX) of each sample of an analog pin from now on.
  void SetAdcValue(const std::string& pin, std::uint32_t value);
  // `pulses` pulses on the input of the pulse counters configured on a pin, counted at
  // their next poll; false when no counter is configured there.
  bool AddPulses(const std::string& pin, std::uint64_t pulses);
  // State of the output configured on a pin, if any.
  std::optional<OutputState> Output(const std::string& pin) const;
  // 0 or 1 for a configured output (a PWM pin counts as 1 while its duty is above 0);
  // -1 when no output is configured on the pin.
  int PinLevel(const std::string& pin) const;
  // Every change of an output pin since it was configured, in order.
  std::vector<PinChange> PinChanges(const std::string& pin) const;
  std::optional<StepperState> Stepper(int oid) const;
  std::optional<std::int64_t> StepperPosition(int oid) const;
  std::optional<TrsyncState> Trsync(int oid) const;
  // Scheduled output changes whose clock had already passed when they arrived; they
  // take effect at once.
  std::uint64_t LateEvents() const;
  // How far the board itself fell behind the wall clock: its wake-ups that came more
  // than kLateWakeup after an event fell due (a loaded machine descheduled its thread,
  // or a stall), and the latest of all in seconds.
  struct Timing {
    std::uint64_t late_wakeups = 0;
    double worst_late = 0.;
  };
  static constexpr double kLateWakeup = 0.05;
  Timing GetTiming() const;
  std::string ShutdownReason() const;
  // Arduino-style resets seen on the pseudo-terminal (the host set 2400 baud).
  std::uint64_t PtyResets() const;
  // One line of the text control language (see README.md); returns the reply line.
  std::string Control(const std::string& line);
  // Every accepted command, decoded ("debug_write order=0 addr=1 val=2"), in order.
  std::vector<std::string> Received() const;
  std::size_t ReceivedCount() const;
  // The commands accepted since the last take, moved out: a record written as they come
  // takes them, so the board holds no history that grows for as long as it runs, and
  // the take holds the board's lock only for what is new. Received and ReceivedCount
  // count from the last take on.
  std::vector<std::string> TakeReceived();
  std::uint64_t Clock() const;
  bool IsShutdown() const;
  // Blocks thrown away because they failed the frame check or came out of order.
  std::uint64_t InvalidBytes() const;
  const zelto::msgproto::MessageParser& Parser() const { return parser_; }
  // The compressed dictionary as served through identify.
  const std::vector<std::uint8_t>& CompressedDictionary() const { return compressed_; }

 private:
  enum class Kind { kNone, kStream, kUdp, kCan };
  explicit SimMcu(Options options);
  common::Status Init();
  void Run();
  void OnReadable();
  void ProcessInput();
  void HandleBlock(const std::uint8_t* block, int len);
  void HandleCommand(const zelto::msgproto::Params& params);
  void Respond(const std::string& format, std::vector<zelto::msgproto::Value> values);
  void SendAck();
  void WriteBlock(std::vector<std::uint8_t> block);
  void WriteRaw(const std::uint8_t* data, std::size_t len);
  void MaybeSendStats(double now);
  void ResetBoard();
  void CheckPtyReset();

  // Peripherals (all with mu_ held).
  struct OutPin;
  struct AnalogIn;
  struct TrsyncObj;
  struct Endstop;
  struct StepperObj;
  struct CounterObj;
  struct Object;
  struct PinInput;
  struct DeferredRetractObj;
  struct Ds18b20Obj;
  struct Ds18b20Sensor;
  struct DlcObj;
  struct SosFilterObj;
  struct TriggerAnalogObj;
  struct LoadCellModel;
  struct Ldc1612Obj;
  struct AdcChipObj;
  struct ThermocoupleObj;
  struct ThermocoupleSensor;
  std::uint64_t NowClock() const;
  // The board's clock at a time of the host's monotonic clock.
  std::uint64_t ClockAt(double monotonic) const;
  // The board's clock when a received datagram arrived.
  std::uint64_t ArrivalClock(const struct msghdr& msg) const;
  std::uint64_t Extend32(std::uint32_t clock32) const;
  bool HandleIoCommand(const std::string& name, const zelto::msgproto::Params& p, std::uint64_t now);
  // Pulse counters (counters.cpp).
  void HandleCounterCommand(const std::string& name, const zelto::msgproto::Params& p, Object* obj, std::uint64_t now);
  void ReportCounter(int oid, CounterObj& c, std::uint64_t clock);
  // One-wire thermometers (ds18b20.cpp); the report is false when the board shut down
  // instead.
  void HandleDs18b20Command(const std::string& name, const zelto::msgproto::Params& p, Object* obj, std::uint64_t now);
  bool ReportDs18b20(int oid, Ds18b20Obj& d, std::uint64_t clock);
  std::string Ds18b20Control(const std::vector<std::string>& words);
  // SPI temperature readers (thermocouple.cpp); the report is false when the board
  // shut down instead.
  void HandleThermocoupleCommand(const std::string& name, const zelto::msgproto::Params& p, Object* obj,
                                 std::uint64_t now);
  bool ReportThermocouple(int oid, ThermocoupleObj& t, std::uint64_t clock);
  std::string ThermocoupleControl(const std::vector<std::string>& words);
  // TMC drivers on SPI (tmc_spi_board.cpp): a diagnostic pin's level and the
  // "tmcspi ..." control lines.
  int TmcStallLevel(const TmcStallBinding& b, int pull_up, std::uint64_t clock);
  std::string TmcSpiControl(const std::vector<std::string>& words);
  int XyStallLevel(const struct XyStallModel& m, std::uint64_t clock);
  std::string XyStallControl(const std::vector<std::string>& words);
  // A BLTouch's sensor level and the "bltouch" and "effector" control lines
  // (probe_devices.cpp).
  int BLTouchLevel(PinInput& in, std::uint64_t clock);
  std::string BLTouchControl(const std::vector<std::string>& words);
  std::string EffectorControl(const std::vector<std::string>& words);
  // Bus devices (bus_devices.cpp).
  bool HandleBusCommand(const std::string& name, const zelto::msgproto::Params& p, std::uint64_t now);
  void AdvanceBus(std::uint64_t now);
  // ADXL345 accelerometers on a resonant tool head (resonant_accel.cpp); a reset
  // forgets them, a shutdown stops their streams.
  struct AccelSim;
  AccelSim& Accel();
  bool HandleAccelCommand(const std::string& name, const zelto::msgproto::Params& p, std::uint64_t now);
  void AdvanceAccel(std::uint64_t now);
  std::optional<std::uint64_t> NextAccelEvent() const;
  void StopAccel(bool forget);
  std::string AccelControl(const std::vector<std::string>& words);
  double StepperPositionAt(int oid, std::uint64_t clock);
  void EnterShutdown(const std::string& reason, std::uint64_t clock);
  void FlushPending();
  // Runs every peripheral event due at or before `now`, in clock order.
  void AdvanceTo(std::uint64_t now);
  // Runs the events due by `clock` and sends what they answered (nothing when silent).
  void AdvanceAndFlush(std::uint64_t clock);
  // Seconds until the next peripheral event (capped by `cap`).
  double NextEventDelay(double cap) const;
  // The clock of the earliest event due (kNever without one).
  std::uint64_t NextEventClock() const;
  // At a wake-up: how late it came after the earliest event due.
  void NoteWakeup();
  void Schedule(OutPin& o, std::uint64_t clock, std::uint32_t value, std::uint64_t now);
  void ApplyOutput(OutPin& o, std::uint64_t clock, std::uint32_t value);
  static void AdvanceStepper(StepperObj& s, std::uint64_t clock);
  void TriggerTrsync(int oid, int reason, std::uint64_t clock);
  void ReportTrsync(int oid, std::uint64_t clock);
  int InputLevel(const std::string& pin, int pull_up, std::uint64_t clock);
  Object* Find(int oid);
  // The object of a run-time command, or null after shutting down with "Invalid oid
  // type" when the oid names no object of that kind (peripherals_internal.h).
  template <typename T>
  T* Need(Object* obj, std::uint64_t now);
  int ProbeInputLevel(const BedProbe& probe, std::uint64_t clock);
  // X, Y and Z of the probe's tip at `clock`.
  std::array<double, 3> ProbeTip(const BedProbe& probe, std::uint64_t clock);
  // The printer's own load-cell converter with its filter chain, analog trigger and
  // tare (load_cell.cpp).
  bool HandleLoadCellCommand(const std::string& name, const zelto::msgproto::Params& p, Object* obj,
                             std::uint64_t now);
  void SampleDlc(int oid, DlcObj& d, std::uint64_t clock);
  // The counts the melt's back-pressure adds to a load cell's reading at `clock`
  // (load_cell_internal.h), brought up to that clock.
  double MeltCounts(LoadCellModel& model, std::uint64_t clock);
  // One sensor reading through the analog trigger `trigger_oid` (none: nothing).
  void FeedTriggerAnalog(int trigger_oid, std::int32_t raw, std::uint64_t clock);
  // The LDC1612 eddy-current sensor (eddy_sensor.cpp).
  bool HandleLdc1612Command(const std::string& name, const zelto::msgproto::Params& p, Object* obj,
                            std::uint64_t now);
  void SampleLdc1612(int oid, Ldc1612Obj& l, std::uint64_t clock);
  std::string Ldc1612Control(const std::vector<std::string>& words);
  bool HandleAdcChipCommand(const std::string& name, const zelto::msgproto::Params& p, Object* obj,
                            std::uint64_t now);
  void SampleAdcChip(int oid, AdcChipObj& c, std::uint64_t clock);
  std::string AdcChipControl(const std::vector<std::string>& words);
  void TriggerAnalogTimeout(int oid, TriggerAnalogObj& t, std::uint64_t clock);
  std::string LoadCellControl(const std::vector<std::string>& words);
  std::string ControlProbe(const std::string& cmd, const std::vector<std::string>& words);
  bool HandleDeferredRetractCommand(const std::string& name, const zelto::msgproto::Params& p, std::uint64_t now);
  void StartDeferredRetracts(int trsync_oid, int reason, std::uint64_t clock);
  void FinishDeferredRetract(int oid, DeferredRetractObj& r);
  // Queues step segments that the board runs on its own (deferred retract and probe)
  // on a stepper, from `start` on; returns the clock of their last step.
  static std::uint64_t QueueStepSegments(StepperObj& s, std::uint64_t start, bool dir,
                                         const std::vector<StepSegment>& segments);
  // The deferred probe engine (deferred_probe.cpp): its commands, its timed step, the
  // analog trigger's samples it tares on, and a trigger of its trsync while it
  // descends (true: the engine took it).
  struct DeferredProbeObj;
  friend struct DeferredProbeRun;
  bool HandleDeferredProbeCommand(const std::string& name, const zelto::msgproto::Params& p, std::uint64_t now);
  void AdvanceDeferredProbe(int oid, DeferredProbeObj& d, std::uint64_t clock);
  void DeferredProbeSample(int trigger_oid, std::int32_t raw, std::uint64_t clock);
  bool DeferredProbeTrigger(int trsync_oid, int reason, std::uint64_t clock);
  const Object* FindOutputPin(const std::string& pin) const;
  // The thermal model (thermal.cpp): the reading of a sensor pin that a plant drives,
  // and the "thermal ..." control lines.
  std::optional<std::uint32_t> ThermalSample(const std::string& pin, std::uint64_t clock);
  std::string ThermalControl(const std::vector<std::string>& words);
  // The maker's firmware objects and the button scanning (maker_devices.cpp).
  void InitMakerDevices();
  bool HandleMakerCommand(const std::string& name, const zelto::msgproto::Params& p, std::uint64_t now);
  void AdvanceMaker(std::uint64_t now);
  std::string MakerControl(const std::vector<std::string>& words);
  std::optional<std::string> MakerQuery(const std::vector<std::string>& words);
  std::string PowerControl(const std::vector<std::string>& words);
  // NeoPixel chains (led_chains.cpp): the chain data and the frames the board sent.
  struct LedChains;
  bool HandleLedCommand(const std::string& name, const zelto::msgproto::Params& p, std::uint64_t now);
  std::string LedControl(const std::vector<std::string>& words);
  // Character LCD controllers on parallel pins (lcd_chips.cpp): their display and
  // character memories as the host's instructions and data left them.
  struct LcdChips;
  bool HandleLcdCommand(const std::string& name, const zelto::msgproto::Params& p, std::uint64_t now);
  std::string LcdControl(const std::vector<std::string>& words);

  Options options_;
  zelto::msgproto::MessageParser parser_;
  std::vector<std::uint8_t> compressed_;
  double start_time_ = 0.;

  Kind kind_ = Kind::kNone;
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::uint64_t can_uuid_ = 0;
  int can_nodeid_ = 0;
  struct sockaddr_in udp_peer_ = {};
  bool have_udp_peer_ = false;

  mutable std::mutex mu_;  // everything below
  std::vector<std::uint8_t> input_;
  std::uint8_t need_sync_ = 0;
  std::uint64_t next_seq_ = 1;  // the next sequence number expected
  bool restart_link_ = false;   // a reset was handled: expect a new connection
  bool is_pty_ = false;
  bool pty_reset_speed_ = false;  // the host's end is at the reset speed
  std::uint64_t pty_resets_ = 0;
  std::int64_t clock_adjust_ = 0;
  bool silent_ = false;
  double stall_for_ = 0.;  // the stall the thread takes at its next wake-up
  // The board's clock when the input being handled arrived, where the transport tells
  // (datagrams); its commands happen then. Unset: they happen now.
  std::optional<std::uint64_t> input_clock_;
  bool shutdown_ = false;
  std::string shutdown_reason_;
  std::uint64_t shutdown_clock_ = 0;
  int oids_ = 0;
  bool is_config_ = false;
  std::uint32_t config_crc_ = 0;
  int drop_rx_ = 0, corrupt_rx_ = 0, drop_tx_ = 0, corrupt_tx_ = 0;
  struct ResponseDrop {
    std::string name;
    std::string field;  // empty: every block of the response
    std::int64_t value = 0;
    int blocks = 0;
  };
  std::vector<ResponseDrop> response_drops_;
  // Whether a response about to be sent is one to lose (and counts it).
  bool DropResponse(const std::string& format, const std::vector<zelto::msgproto::Value>& values);
  std::uint64_t invalid_bytes_ = 0;
  std::vector<std::string> received_;
  std::vector<std::vector<std::uint8_t>> pending_;  // responses of the block being handled
  std::map<std::uint32_t, std::uint32_t> memory_;   // debug_write / debug_read
  double last_stats_ = 0.;
  std::uint32_t stats_count_ = 0;
  std::vector<std::unique_ptr<Object>> objects_;  // by oid, after allocate_oids
  std::map<std::string, std::unique_ptr<PinInput>> inputs_;
  std::uint64_t late_events_ = 0;
  Timing timing_;
  double last_late_line_ = -1e9;  // when the last line about a late wake-up went out
  std::map<std::string, std::shared_ptr<ThermalPlant>> plants_;  // by sensor pin
  std::map<std::string, Ds18b20Sensor> ds18b20_sensors_;          // by serial
  std::map<std::string, std::shared_ptr<LoadCellModel>> load_cells_;  // by sensor pin
  std::map<int, std::shared_ptr<EddyModel>> eddy_sensors_;             // by I2C address
  std::map<std::string, ThermocoupleSensor> thermocouple_sensors_;  // by chip select
  BusDevices bus_;
  MakerDevices maker_;
  std::shared_ptr<AccelSim> accel_sim_;
  std::shared_ptr<LedChains> led_chains_;
  std::shared_ptr<LcdChips> lcd_chips_;
};

}  // namespace sim::mcu
