// The service control and the status feed of the main dialog, end to end inside one process:
// the status-port reader against a status port of the test's own (lines, a port nobody listens
// on, a server that goes away), the 5-minute switch-off driven by the test, at most one reader
// however fast the box is switched, the reader's end before the dialog's, the settings notice's
// failure paths, and the machine's service manager with a really registered service, as root
// and as an ordinary user.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "DialogUnderTest.h"
#include "MonitorTestSuites.h"
#include "core/CPacket.h"
#include "core/GermanLocale.h"
#include "core/PRSocket.h"
#include "core/WireFormat.h"
#include "monitor/CHorzListBox.h"
#include "monitor/CPresendoServerMonitorDlg.h"
#include "monitor/CServiceControl.h"
#include "monitor/CXPIconButton.h"
#include "monitor/MonitorGlobals.h"
#include "monitor/MonitorResources.h"
#include "monitor/MonitorThread.h"
#include "platform/Endian.h"
#include "platform/ProgramInfo.h"
#include "platform/ServiceManager.h"
#include "support/ChildWait.h"
#include "support/FakeServiceControl.h"
#include "support/JoinOnceDone.h"
#include "support/Sockets.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const QString kConnectFailed = QStringLiteral("Unable to connect to Presendo Server");
const QString kSendFailed = QStringLiteral("Unable to send data to Presendo Server");
const QString kReceiveFailed = QStringLiteral("Unable to receive data from Presendo Server");
const QString kEchoFailed = QStringLiteral("Command echo failed from Presendo Server");
const QString kOpenFailed = QStringLiteral("Failed to open the Presendo Server service");
const QString kNeedAdmin = QStringLiteral("Ensure program running with Administrator rights.");

// A service manager that reports a running service started at boot.
std::unique_ptr<CFakeServiceControl> RunningServiceControl() {
    auto pControl = std::make_unique<CFakeServiceControl>();
    pControl->queryResult = IServiceControl::Result::Ok;
    pControl->dwStartType = IServiceControl::kAutoStart;
    pControl->dwState = IServiceControl::kRunning;
    return pControl;
}

// A status port of the test's own on 127.0.0.1 (a free port of the system's choice): it serves
// one connection at a time like the server, answers every request whose two words are right
// with the oldest queued line (512 bytes, zero-filled; all zero when none is queued), and can
// go away at once (every socket closed). It ends with the object.
class CFakeStatusPort {
public:
    CFakeStatusPort() {
        m_hListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (m_hListen < 0 || bind(m_hListen, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            listen(m_hListen, 8) != 0 ||
            getsockname(m_hListen, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            qFatal("the fake status port could not listen");
        }
        m_nPort = ntohs(addr.sin_port);
        m_thread.emplace([this] { Serve(); });
    }
    ~CFakeStatusPort() {
        m_bStop = true;
        m_thread->Join();
        if (m_hListen >= 0) {
            close(m_hListen);
        }
    }
    CFakeStatusPort(const CFakeStatusPort&) = delete;
    CFakeStatusPort& operator=(const CFakeStatusPort&) = delete;

    int Port() const { return m_nPort; }
    void Queue(const std::string& strLine) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back(strLine);
    }
    // Every reply waits this long before it is sent.
    void SetReplyDelay(milliseconds delay) { m_nDelayMs = static_cast<int>(delay.count()); }
    // Closes the connection and the listening socket; nothing answers from then on.
    void GoAway() { m_bGoAway = true; }
    // While silent, requests are taken and counted but get no reply; the connection stands.
    void SetSilent(bool bSilent) { m_bSilent = bSilent; }

    int Connections() const { return m_nConnections; }
    int Requests() const { return m_nRequests; }
    bool Connected() const { return m_bConnected; }
    // The bytes of the first request that arrived.
    std::vector<uint8_t> FirstRequest() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_firstRequest;
    }

private:
    static bool WaitReadable(int fd, int nMs) {
        pollfd pfd{fd, POLLIN, 0};
        return poll(&pfd, 1, nMs) > 0;
    }

    void Serve() {
        while (!m_bStop && !m_bGoAway) {
            if (!WaitReadable(m_hListen, 20)) {
                continue;
            }
            const int hConn = accept4(m_hListen, nullptr, nullptr, SOCK_CLOEXEC);
            if (hConn < 0) {
                continue;
            }
            ++m_nConnections;
            m_bConnected = true;
            ServeConnection(hConn);
            m_bConnected = false;
            close(hConn);
        }
        if (m_bGoAway) {
            close(m_hListen);
            m_hListen = -1;
        }
    }

    void ServeConnection(int hConn) {
        uint8_t request[STATUS_REQUEST_SIZE];
        size_t nHave = 0;
        while (!m_bStop && !m_bGoAway) {
            if (!WaitReadable(hConn, 20)) {
                continue;
            }
            const ssize_t n = recv(hConn, request + nHave, sizeof(request) - nHave, 0);
            if (n <= 0) {
                return;  // the monitor closed its end
            }
            nHave += static_cast<size_t>(n);
            if (nHave < sizeof(request)) {
                continue;
            }
            nHave = 0;
            ++m_nRequests;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_firstRequest.empty()) {
                    m_firstRequest.assign(request, request + sizeof(request));
                }
            }
            if (DecodeLE32(request) != STATUS_CHECK_WORD_1 ||
                DecodeLE32(request + 4) != STATUS_CHECK_WORD_2) {
                return;
            }
            for (int nWaited = 0; nWaited < m_nDelayMs && !m_bStop && !m_bGoAway; nWaited += 5) {
                std::this_thread::sleep_for(milliseconds(5));
            }
            if (m_bStop || m_bGoAway) {
                return;
            }
            if (m_bSilent) {
                continue;
            }
            char reply[STATUS_REPLY_SIZE] = {};
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (!m_lines.empty()) {
                    std::strncpy(reply, m_lines.front().c_str(), sizeof(reply) - 1);
                    m_lines.pop_front();
                }
            }
            if (send(hConn, reply, sizeof(reply), MSG_NOSIGNAL) != sizeof(reply)) {
                return;
            }
        }
    }

    int m_hListen = -1;
    int m_nPort = 0;
    std::optional<CBoundedThread> m_thread;
    std::mutex m_mutex;
    std::deque<std::string> m_lines;
    std::vector<uint8_t> m_firstRequest;
    std::atomic<bool> m_bStop{false};
    std::atomic<bool> m_bGoAway{false};
    std::atomic<bool> m_bSilent{false};
    std::atomic<int> m_nDelayMs{0};
    std::atomic<int> m_nConnections{0};
    std::atomic<int> m_nRequests{0};
    std::atomic<bool> m_bConnected{false};
};

// A loopback port that was free a moment ago and has nobody listening on it now.
int UnusedPort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

// A command port that answers one connection with the given raw reply bytes (header included),
// or closes it without a reply when the bytes are empty. It records whether anyone connected.
class CFakeCommandPort {
public:
    explicit CFakeCommandPort(std::vector<uint8_t> reply) : m_reply(std::move(reply)) {
        m_hListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        bind(m_hListen, reinterpret_cast<sockaddr*>(&addr), len);
        listen(m_hListen, 4);
        getsockname(m_hListen, reinterpret_cast<sockaddr*>(&addr), &len);
        m_nPort = ntohs(addr.sin_port);
        m_thread.emplace([this] { Serve(); });
    }
    ~CFakeCommandPort() {
        m_bStop = true;
        m_thread->Join();
        close(m_hListen);
    }
    CFakeCommandPort(const CFakeCommandPort&) = delete;
    CFakeCommandPort& operator=(const CFakeCommandPort&) = delete;

    int Port() const { return m_nPort; }
    bool Accepted() const { return m_bAccepted; }

    // A whole packet: header and body.
    static std::vector<uint8_t> Packet(const std::vector<uint8_t>& body) {
        std::vector<uint8_t> bytes(PACKET_HEADER_SIZE);
        PacketHeader header;
        header.nVersion = PACKET_VERSION;
        header.nBodyLength = static_cast<uint32_t>(body.size());
        header.nSecurityCode = PACKET_SECURITY_CODE;
        EncodePacketHeader(header, bytes.data());
        bytes.insert(bytes.end(), body.begin(), body.end());
        return bytes;
    }

private:
    void Serve() {
        const auto deadline = Clock::now() + std::chrono::seconds(3);
        while (!m_bStop && Clock::now() < deadline) {
            pollfd pfd{m_hListen, POLLIN, 0};
            if (poll(&pfd, 1, 20) <= 0) {
                continue;
            }
            const int hConn = accept4(m_hListen, nullptr, nullptr, SOCK_CLOEXEC);
            if (hConn < 0) {
                continue;
            }
            m_bAccepted = true;
            // The request: its header, then its body.
            uint8_t header[PACKET_HEADER_SIZE];
            if (ReadExactly(hConn, header, sizeof(header), 2000)) {
                std::vector<uint8_t> body(DecodePacketHeader(header).nBodyLength);
                ReadExactly(hConn, body.data(), body.size(), 2000);
                if (!m_reply.empty()) {
                    send(hConn, m_reply.data(), m_reply.size(), MSG_NOSIGNAL);
                }
            }
            close(hConn);
            return;
        }
    }
    std::vector<uint8_t> m_reply;
    int m_hListen = -1;
    int m_nPort = 0;
    std::optional<CBoundedThread> m_thread;
    std::atomic<bool> m_bStop{false};
    std::atomic<bool> m_bAccepted{false};
};

QStringList TakeQueuedLines() {
    CSingleLock lock(g_csStatusLines);
    QStringList lines;
    for (const std::string& line : g_StatusLines) {
        lines << QString::fromStdString(line);
    }
    g_StatusLines.clear();
    return lines;
}

// Points PRESENDO_SYSTEM_DIR at a new folder (mode 0755, so that other users may look in) for
// the life of the object; the folder goes with it.
class CTempSystemDir {
public:
    CTempSystemDir() : m_old(qEnvironmentVariable("PRESENDO_SYSTEM_DIR")) {
        std::string base = QDir::tempPath().toStdString() + "/presendo-monitor-XXXXXX";
        if (mkdtemp(base.data()) == nullptr) {
            qFatal("mkdtemp failed");
        }
        m_strDir = QString::fromStdString(base);
        chmod(base.c_str(), 0755);
        qputenv("PRESENDO_SYSTEM_DIR", m_strDir.toLocal8Bit());
    }
    ~CTempSystemDir() {
        qputenv("PRESENDO_SYSTEM_DIR", m_old.toLocal8Bit());
        QDir(m_strDir).removeRecursively();
    }
    CTempSystemDir(const CTempSystemDir&) = delete;
    CTempSystemDir& operator=(const CTempSystemDir&) = delete;
    QString Dir() const { return m_strDir; }
    QString ServiceFolder() const { return m_strDir + QStringLiteral("/services/PresendoServer"); }

private:
    QString m_old;
    QString m_strDir;
};

// One "Key=Value" line of a file of the service database, or empty.
QString ServiceFileValue(const QString& strFile, const QString& strKey) {
    QFile file(strFile);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.startsWith((strKey + QLatin1Char('=')).toLatin1())) {
            return QString::fromLatin1(line.mid(strKey.size() + 1));
        }
    }
    return {};
}

// The machine's service manager as another user sees it: every call runs in a child process
// that has taken that user's ids, over the real service-manager layer, and hands its result
// back through a pipe.
class CServiceControlAsUser : public IServiceControl {
public:
    CServiceControlAsUser(uid_t uid, gid_t gid) : m_uid(uid), m_gid(gid) {}

    Result Query(const std::string& strName, uint32_t& dwStartType, uint32_t& dwState) override {
        const Answer answer = Run([&](IServiceControl& control, Answer& a) {
            a.result = control.Query(strName, a.dwStartType, a.dwState);
        });
        if (answer.result == Result::Ok || answer.result == Result::StatusQueryFailed) {
            dwStartType = answer.dwStartType;
        }
        if (answer.result == Result::Ok) {
            dwState = answer.dwState;
        }
        return answer.result;
    }
    Result Start(const std::string& strName) override {
        return Run([&](IServiceControl& c, Answer& a) { a.result = c.Start(strName); }).result;
    }
    Result Stop(const std::string& strName) override {
        return Run([&](IServiceControl& c, Answer& a) { a.result = c.Stop(strName); }).result;
    }
    Result ChangeStartType(const std::string& strName, uint32_t dwType) override {
        return Run([&](IServiceControl& c, Answer& a) {
                   a.result = c.ChangeStartType(strName, dwType);
               })
            .result;
    }

private:
    struct Answer {
        Result result = Result::ManagerOpenFailed;
        uint32_t dwStartType = 0;
        uint32_t dwState = 0;
        uid_t euid = 0;
    };

    template <class Call>
    Answer Run(Call call) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            qFatal("pipe failed");
        }
        const pid_t pid = fork();
        if (pid == 0) {
            Answer answer;
            if (setgroups(0, nullptr) == 0 && setgid(m_gid) == 0 && setuid(m_uid) == 0) {
                answer.euid = geteuid();
                const std::unique_ptr<IServiceControl> pControl = CreateServiceControl();
                call(*pControl, answer);
            }
            (void)!write(fds[1], &answer, sizeof(answer));
            _exit(0);
        }
        close(fds[1]);
        // The answer fits in the pipe: the child's end comes first, within a bound, and the
        // read after it takes what the pipe holds without waiting.
        int status = 0;
        WaitForChild(pid, status);
        Answer answer;
        answer.euid = static_cast<uid_t>(-1);
        fcntl(fds[0], F_SETFL, O_NONBLOCK);
        const ssize_t n = read(fds[0], &answer, sizeof(answer));
        close(fds[0]);
        if (n != static_cast<ssize_t>(sizeof(answer)) || answer.euid != m_uid) {
            qFatal("the child as uid %u gave no answer", unsigned(m_uid));
        }
        return answer;
    }

    uid_t m_uid;
    gid_t m_gid;
};

// Registers the small service program of the service-manager tests as "PresendoServer".
bool RegisterFakeService(uint32_t dwStartType) {
    const std::string command = std::string("\"") + PRESENDO_BIN_DIR + "/presendo_fake_service\"";
    const CServiceHandle scm(OpenSCManager(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
    if (!scm) {
        return false;
    }
    const CServiceHandle service(CreateService(scm.Get(), "PresendoServer", "Presendo Server",
                                               SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                               dwStartType, SERVICE_ERROR_NORMAL, command.c_str()));
    return static_cast<bool>(service);
}

// Ends a service process the test started, by the process id its status file records, when
// that process still runs the service program (an id that was given again is left alone).
void KillRecordedServiceProcess(const CTempSystemDir& dir) {
    const int nPid = ServiceFileValue(dir.ServiceFolder() + "/status", "ProcessId").toInt();
    if (nPid <= 1) {
        return;
    }
    const QString exe = QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(nPid));
    if (exe.endsWith(QLatin1String("/presendo_fake_service"))) {
        kill(nPid, SIGKILL);
    }
}

}  // namespace

class ServiceMonitorTest : public QObject, private CDialogUnderTest {
    Q_OBJECT

private:
    CFakeServiceControl* m_pControl = nullptr;

    // Opens it over a scripted manager that reports a running service.
    void OpenRunning(int nStatusPort, int nCommandPort = 1) {
        auto pControl = RunningServiceControl();
        m_pControl = pControl.get();
        Open(std::move(pControl));
        m_pDlg->SetServerPorts(nStatusPort, nCommandPort);
        m_pDlg->show();
        QCoreApplication::processEvents();
        TakeQueuedLines();
    }
    QCheckBox* MonitorBox() { return Item<QCheckBox>(IDC_ENABLE_MONITOR); }
    void ClickMonitorBox() { QTest::mouseClick(MonitorBox(), Qt::LeftButton); }
    // What the reader gave the status list since it was last cleared: the lines the drain
    // moved into it, then the lines taken from the queue before it did (kept in `taken`).
    QStringList Seen(QStringList& taken) {
        taken += TakeQueuedLines();
        return ListLines() + taken;
    }
    // Waits (bounded) until no reader runs.
    static bool ReadersEnded() {
        const auto deadline = Clock::now() + std::chrono::seconds(3);
        while (GetLiveReaderCount() != 0 && Clock::now() < deadline) {
            std::this_thread::sleep_for(milliseconds(5));
        }
        return GetLiveReaderCount() == 0;
    }
    // Lets the reader run for a while with the window thread's timers going.
    static void Pump(int nMs) { QTest::qWait(nMs); }

private slots:
    void init() {
        QVERIFY(GetLiveReaderCount() == 0);
        ResetPeakReaderCount();
        TakeQueuedLines();
    }
    void cleanup() {
        m_pDlg.reset();
        m_pControl = nullptr;
        QVERIFY2(GetLiveReaderCount() == 0, "a reader outlived its dialog");
        TakeQueuedLines();
    }

    // --- The status-port reader ---

    void readerShowsEachLineOnceInOrder() {
        CFakeStatusPort port;
        port.Queue("Presendo Server v3.20");
        OpenRunning(port.Port());
        QVERIFY(MonitorBox()->isEnabled());
        ClickMonitorBox();
        QVERIFY(m_pDlg->IsMonitorOn());
        QTRY_VERIFY_WITH_TIMEOUT(port.Requests() >= 3, 20000);
        port.Queue("first line");
        port.Queue("second line");
        QTRY_VERIFY_WITH_TIMEOUT(port.Requests() >= 10, 20000);
        port.Queue("third line");
        // Lines reach the list at the next 750 ms tick, one list line per log line; the empty
        // replies in between add nothing.
        QTRY_COMPARE_WITH_TIMEOUT(
            ListLines().mid(3),
            QStringList({"Presendo Server v3.20", "first line", "second line", "third line"}),
            20000);
        // The request is the two check words, little-endian.
        QCOMPARE(port.FirstRequest(),
                 std::vector<uint8_t>({0x31, 0x4D, 0x53, 0x50, 0x21, 0x4E, 0x4F, 0x4D}));
        QCOMPARE(port.Connections(), 1);
        QCOMPARE(GetLiveReaderCount(), 1);

        ClickMonitorBox();  // off: the reader closes its connection and ends
        QVERIFY(!m_pDlg->IsMonitorOn());
        QVERIFY(!m_pDlg->GetMonitorOffTimer().isActive());
        QVERIFY(ReadersEnded());
        QTRY_VERIFY_WITH_TIMEOUT(!port.Connected(), 20000);
        QVERIFY(TakeQueuedLines().isEmpty());
        QCOMPARE(GetPeakReaderCount(), 1);
    }

    void nothingListeningIsReportedOnce() {
        OpenRunning(UnusedPort());
        ClickMonitorBox();
        QStringList lines;
        QTRY_VERIFY_WITH_TIMEOUT(!(lines += TakeQueuedLines()).isEmpty(), 20000);
        QVERIFY(ReadersEnded());
        Pump(100);
        QCOMPARE(lines + TakeQueuedLines(), QStringList({kConnectFailed}));
        // The box stays checked, and the switch-off timer still runs.
        QVERIFY(MonitorBox()->isChecked());
        QVERIFY(m_pDlg->IsMonitorOn());
        QVERIFY(m_pDlg->GetMonitorOffTimer().isActive());
        // Unchecking and checking again starts a new reader, which fails again, once.
        ClickMonitorBox();
        ClickMonitorBox();
        lines.clear();
        QTRY_VERIFY_WITH_TIMEOUT(!(lines += TakeQueuedLines()).isEmpty(), 20000);
        QVERIFY(ReadersEnded());
        Pump(100);
        QCOMPARE(lines + TakeQueuedLines(), QStringList({kConnectFailed}));
    }

    void serverGoingAwayIsReportedOnce() {
        CFakeStatusPort port;
        OpenRunning(port.Port());
        ClickMonitorBox();
        QTRY_VERIFY_WITH_TIMEOUT(port.Requests() >= 3, 20000);
        Item<QPushButton>(IDC_CLEAR_STATUS)->click();
        port.GoAway();
        QStringList taken;
        QTRY_VERIFY_WITH_TIMEOUT(Seen(taken).contains(kSendFailed), 20000);
        QVERIFY(ReadersEnded());
        Pump(100);
        // The failed receive says the replies stopped; the next send fails and ends the reader.
        QStringList lines = Seen(taken);
        lines.sort();
        QCOMPARE(lines, QStringList({kReceiveFailed, kSendFailed}));
        QVERIFY(MonitorBox()->isChecked());
        QVERIFY(m_pDlg->IsMonitorOn());
    }

    // A server that keeps the connection but stops answering (it serves another connection
    // first): the list says so once, however many replies are missed, and the reader goes on
    // asking, so that the lines come once the server answers again; then a new stop is told
    // again.
    void repliesStoppingIsReportedOnceUntilTheyComeAgain() {
        CFakeStatusPort port;
        OpenRunning(port.Port());
        ClickMonitorBox();
        QTRY_VERIFY_WITH_TIMEOUT(port.Requests() >= 3, 20000);
        Item<QPushButton>(IDC_CLEAR_STATUS)->click();
        QStringList taken;
        const auto seen = [&] { return Seen(taken); };
        for (int nRound = 1; nRound <= 2; ++nRound) {
            port.SetSilent(true);
            QTRY_COMPARE_WITH_TIMEOUT(seen().count(kReceiveFailed), nRound, 30000);
            // Two more requests that go unanswered add nothing.
            const int nRequests = port.Requests();
            QTRY_VERIFY_WITH_TIMEOUT(port.Requests() >= nRequests + 2, 30000);
            QCOMPARE(seen().count(kReceiveFailed), nRound);
            port.SetSilent(false);
            port.Queue("answered again");
            QTRY_COMPARE_WITH_TIMEOUT(seen().count("answered again"), nRound, 30000);
            QCOMPARE(seen().count(kReceiveFailed), nRound);
        }
        QCOMPARE(seen().size(), 4);
        QCOMPARE(GetLiveReaderCount(), 1);
        ClickMonitorBox();
        QVERIFY(ReadersEnded());
    }

    // A line about as wide as the list once made the view and the list's own extent disagree
    // on the horizontal bar, and the layout ran itself into a stack overflow (the server's
    // settings-changed line did it in the dialog's list). Every width around the list's own
    // must settle, with the bar shown exactly when the extent is wider than the viewport.
    void statusListSettlesForLinesAsWideAsItself() {
        OpenRunning(UnusedPort());
        QVERIFY(QTest::qWaitForWindowExposed(m_pDlg.get()));
        auto* pList = Item<CHorzListBox>(IDC_STATUS_LIST);
        const int nWidth = pList->viewport()->width();
        const QFontMetrics metrics = pList->fontMetrics();
        QString strLine;
        while (metrics.horizontalAdvance(strLine) < nWidth - 60) {
            strLine += QLatin1Char('x');
        }
        for (int i = 0; i < 40 && metrics.horizontalAdvance(strLine) < nWidth + 60; ++i) {
            Item<QPushButton>(IDC_CLEAR_STATUS)->click();
            for (int nRow = 0; nRow < 30; ++nRow) {  // enough rows for the vertical bar too
                AddStatusLine(nRow == 0 ? strLine.toStdString() : "row " + std::to_string(nRow));
            }
            m_pDlg->OnTimer(ID_TIMER_STATUS_QUEUE);
            QCoreApplication::processEvents();
            QCOMPARE(pList->GetCount(), 30);
            QCOMPARE(pList->horizontalScrollBar()->isVisible(),
                     pList->GetHorizontalExtent() > pList->viewport()->width());
            QCOMPARE(pList->horizontalScrollBar()->maximum(),
                     std::max(0, pList->GetHorizontalExtent() - pList->viewport()->width()));
            strLine += QStringLiteral("xxx");
        }
    }

    // --- Timer 5, driven by the test ---

    void monitorSwitchesItselfOffAfterFiveMinutes() {
        CFakeStatusPort port;
        OpenRunning(port.Port());
        QTimer& timer = m_pDlg->GetMonitorOffTimer();
        QVERIFY(!timer.isActive());
        ClickMonitorBox();
        QVERIFY(timer.isActive());
        QCOMPARE(timer.interval(), 300000);
        // Just started (a generous margin for a busy machine; the interval is five minutes).
        QVERIFY(timer.remainingTime() > 240000);
        QTRY_VERIFY_WITH_TIMEOUT(port.Requests() >= 1, 20000);

        m_pDlg->OnTimer(ID_TIMER_MONITOR_OFF);  // five minutes have passed
        QVERIFY(!MonitorBox()->isChecked());
        QVERIFY(!m_pDlg->IsMonitorOn());
        QVERIFY(!timer.isActive());
        QVERIFY(ReadersEnded());
        QTRY_VERIFY_WITH_TIMEOUT(!port.Connected(), 20000);
        // A tick with the monitor off changes nothing.
        m_pDlg->OnTimer(ID_TIMER_MONITOR_OFF);
        QVERIFY(!MonitorBox()->isChecked());
        QVERIFY(!timer.isActive());

        // Checking the box again restarts the reader and the five minutes.
        ClickMonitorBox();
        QVERIFY(m_pDlg->IsMonitorOn());
        QVERIFY(timer.isActive());
        // Just started (a generous margin for a busy machine; the interval is five minutes).
        QVERIFY(timer.remainingTime() > 240000);
        QTRY_COMPARE_WITH_TIMEOUT(port.Connections(), 2, 20000);
        QCOMPARE(GetLiveReaderCount(), 1);
        QVERIFY(TakeQueuedLines().isEmpty());
    }

    void checkingAgainRestartsTheFiveMinutes() {
        OpenRunning(UnusedPort());
        QTimer& timer = m_pDlg->GetMonitorOffTimer();
        ClickMonitorBox();
        QTest::qWait(300);
        const int nLeftBefore = timer.remainingTime();
        QVERIFY(nLeftBefore > 0 && nLeftBefore <= 299750);
        ClickMonitorBox();
        ClickMonitorBox();
        QVERIFY(timer.isActive());
        QVERIFY(timer.remainingTime() >= nLeftBefore + 200);
    }

    void theRealTimerSwitchesTheMonitorOff() {
        CFakeStatusPort port;
        OpenRunning(port.Port());
        // The same timer with a period short enough for a test.
        m_pDlg->GetMonitorOffTimer().setInterval(200);
        ClickMonitorBox();
        QVERIFY(m_pDlg->IsMonitorOn());
        QTRY_VERIFY_WITH_TIMEOUT(!MonitorBox()->isChecked(), 20000);
        QVERIFY(!m_pDlg->IsMonitorOn());
        QVERIFY(!m_pDlg->GetMonitorOffTimer().isActive());
        QVERIFY(ReadersEnded());
    }

    // --- At most one reader ---

    void quickSwitchingNeverLeavesTwoReaders_data() {
        QTest::addColumn<int>("replyDelayMs");
        QTest::newRow("prompt server") << 0;
        QTest::newRow("slow replies") << 150;
    }
    void quickSwitchingNeverLeavesTwoReaders() {
        QFETCH(int, replyDelayMs);
        CFakeStatusPort port;
        port.SetReplyDelay(milliseconds(replyDelayMs));
        OpenRunning(port.Port());
        for (int i = 0; i < 15; ++i) {
            ClickMonitorBox();  // on
            if (i % 3 == 0) {
                QTest::qWait(30);  // now and then a reader gets as far as its requests
            }
            ClickMonitorBox();  // off
            QVERIFY(GetLiveReaderCount() <= 1);
        }
        ClickMonitorBox();  // on, and left on
        QTRY_COMPARE_WITH_TIMEOUT(GetLiveReaderCount(), 1, 20000);
        QTest::qWait(100);
        QCOMPARE(GetLiveReaderCount(), 1);
        QCOMPARE(GetPeakReaderCount(), 1);
        // Every reader that was switched off has ended; the one left running serves on.
        const int nRequests = port.Requests();
        QTRY_VERIFY_WITH_TIMEOUT(port.Requests() > nRequests, 20000);
        ClickMonitorBox();
        QVERIFY(ReadersEnded());
        QCOMPARE(GetPeakReaderCount(), 1);
        QVERIFY(TakeQueuedLines().isEmpty());
    }

    // --- The reader ends before the dialog (and the program's status lock) ---

    void endingTheDialogEndsTheReaderFirst_data() {
        QTest::addColumn<bool>("escape");
        QTest::newRow("dialog destroyed") << false;
        QTest::newRow("Esc, then the program's end") << true;
    }
    void endingTheDialogEndsTheReaderFirst() {
        QFETCH(bool, escape);
        CFakeStatusPort port;
        OpenRunning(port.Port());
        ClickMonitorBox();
        QTRY_VERIFY_WITH_TIMEOUT(port.Requests() >= 2, 20000);
        QCOMPARE(GetLiveReaderCount(), 1);
        if (escape) {
            // As the program ends: the dialog's end, then EndMonitorThread before the lock goes.
            m_pDlg->show();
            QTest::keyClick(m_pDlg.get(), Qt::Key_Escape);
            QVERIFY(m_pDlg->result() == QDialog::Rejected);
            m_pDlg->EndMonitorThread();
        } else {
            m_pDlg.reset();
        }
        // Not waited for: the reader has ended by the time the call returns.
        QCOMPARE(GetLiveReaderCount(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(!port.Connected(), 20000);
        // Nothing more reaches the queue of waiting lines.
        TakeQueuedLines();
        port.Queue("after the end");
        QTest::qWait(100);
        QVERIFY(TakeQueuedLines().isEmpty());
    }

    // --- Stopping the service switches the monitor off first ---

    void stopSwitchesTheMonitorOffFirst() {
        CFakeStatusPort port;
        OpenRunning(port.Port());
        bool bMonitorOnAtStop = true;
        bool bBoxCheckedAtStop = true;
        m_pControl->onStop = [&] {
            bMonitorOnAtStop = m_pDlg->IsMonitorOn();
            bBoxCheckedAtStop = MonitorBox()->isChecked();
        };
        ClickMonitorBox();
        QTRY_VERIFY_WITH_TIMEOUT(port.Requests() >= 1, 20000);
        QTest::mouseClick(Item<CXPIconButton>(IDC_START_STOP), Qt::LeftButton);
        QCOMPARE(m_pControl->nStops, 1);
        QVERIFY(!bMonitorOnAtStop);
        QVERIFY(!bBoxCheckedAtStop);
        QVERIFY(!MonitorBox()->isEnabled());
        QVERIFY(!m_pDlg->GetMonitorOffTimer().isActive());
        QCOMPARE(m_pDlg->GetServiceState(), QStringLiteral("Stopping..."));
        QVERIFY(ReadersEnded());
        QTRY_VERIFY_WITH_TIMEOUT(!port.Connected(), 20000);
        // The next poll finds it stopped.
        m_pControl->dwState = IServiceControl::kStopped;
        m_pDlg->OnTimer(ID_TIMER_SERVICE_POLL);
        QCOMPARE(Item<QLineEdit>(IDC_SERVICE_STATUS)->text(), QStringLiteral("Stopped"));
        QCOMPARE(Item<QLabel>(IDC_START_STOP_LABEL)->text(), QStringLiteral("Start"));
        QVERIFY(Item<CXPIconButton>(IDC_START_STOP)->isEnabled());
        QVERIFY(!MonitorBox()->isEnabled());
        QVERIFY(TakeQueuedLines().isEmpty());
    }

    // --- A service that goes away, Enter, the communication log's time ---

    void serviceRemovedWhileRunningIsShownAsNotInstalled() {
        CFakeStatusPort port;
        OpenRunning(port.Port());
        ClickMonitorBox();
        QTRY_VERIFY_WITH_TIMEOUT(port.Requests() >= 1, 3000);
        m_pDlg->OnTimer(ID_TIMER_STATUS_QUEUE);
        const int nLinesBefore = static_cast<int>(ListLines().size());

        m_pControl->queryResult = IServiceControl::Result::ServiceOpenFailed;
        for (int i = 0; i < 3; ++i) {
            m_pDlg->OnTimer(ID_TIMER_SERVICE_POLL);
        }
        m_pDlg->OnTimer(ID_TIMER_STATUS_QUEUE);
        QCOMPARE(ListLines().mid(nLinesBefore), QStringList({kOpenFailed}));
        QCOMPARE(Item<QLineEdit>(IDC_SERVICE_STATUS)->text(), QStringLiteral("Unknown"));
        QCOMPARE(m_pDlg->GetServiceStateNumber(), CPresendoServerMonitorDlg::kStateUnknown);
        QVERIFY(!Item<CXPIconButton>(IDC_START_STOP)->isEnabled());
        QCOMPARE(Item<QLabel>(IDC_START_STOP_LABEL)->text(), QStringLiteral("Start"));
        QVERIFY(!Item<QCheckBox>(IDC_AUTO_START)->isEnabled());
        QVERIFY(!MonitorBox()->isEnabled());
        QVERIFY(!MonitorBox()->isChecked());
        QVERIFY(ReadersEnded());
        QCOMPARE(m_pDlg->GetTrayIcon().GetIcon().pixmap(16).toImage(),
                 LoadIconResource(IDI_TRAY_STOPPED).pixmap(16).toImage());
        // Nothing controls a service that is not there.
        m_pDlg->OnStartStop();
        QCOMPARE(m_pControl->nStarts, 0);
        QCOMPARE(m_pControl->nStops, 0);

        // Installed again: the next poll shows it and gives back the controls.
        m_pControl->queryResult = IServiceControl::Result::Ok;
        m_pControl->dwState = IServiceControl::kStopped;
        m_pDlg->OnTimer(ID_TIMER_SERVICE_POLL);
        QCOMPARE(Item<QLineEdit>(IDC_SERVICE_STATUS)->text(), QStringLiteral("Stopped"));
        QVERIFY(Item<CXPIconButton>(IDC_START_STOP)->isEnabled());
        QVERIFY(Item<QCheckBox>(IDC_AUTO_START)->isEnabled());
        m_pDlg->OnTimer(ID_TIMER_STATUS_QUEUE);
        QCOMPARE(ListLines().mid(nLinesBefore), QStringList({kOpenFailed}));
    }

    void stateTextsOfEveryStateNumber() {
        const QStringList texts = {"Unknown",     "Stopped", "Starting...",
                                   "Stopping...", "Running", "Continuing...",
                                   "Pausing...",  "Paused",  "Unknown"};
        for (uint32_t dwState = 0; dwState < static_cast<uint32_t>(texts.size()); ++dwState) {
            QCOMPARE(CPresendoServerMonitorDlg::StateText(dwState), texts.at(dwState));
        }
        QCOMPARE(CPresendoServerMonitorDlg::StateText(0xFFFFFFFF), QStringLiteral("Unknown"));
    }

    // Enter presses a push button only when that button has the focus: never the start/stop
    // button from a check box, an edit or the list.
    void enterPressesOnlyTheFocusedButton() {
        OpenRunning(1);
        m_pControl->dwState = IServiceControl::kStopped;
        m_pDlg->OnTimer(ID_TIMER_SERVICE_POLL);
        m_pDlg->show();
        m_pDlg->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(m_pDlg.get()));
        QVERIFY(Item<CXPIconButton>(IDC_START_STOP)->isEnabled());
        for (QPushButton* pButton : m_pDlg->findChildren<QPushButton*>()) {
            QVERIFY2(!pButton->isDefault() && !pButton->autoDefault(),
                     qPrintable(pButton->objectName()));
        }
        Item<QCheckBox>(IDC_ENABLE_LOGGING)->setEnabled(true);
        for (const int nId : {IDC_ENABLE_LOGGING, IDC_SERVICE_STATUS, IDC_STATUS_LIST}) {
            QWidget* pWidget = m_pDlg->GetDlgItem(nId);
            pWidget->setFocus();
            QCOMPARE(QApplication::focusWidget(), pWidget);
            QTest::keyClick(pWidget, Qt::Key_Return);
            QTest::keyClick(pWidget, Qt::Key_Enter, Qt::KeypadModifier);
            QCOMPARE(m_pControl->nStarts, 0);
            QCOMPARE(m_pDlg->GetServiceState(), QStringLiteral("Stopped"));
            QVERIFY(m_pDlg->isVisible());
        }
        for (QPushButton* pButton : m_pDlg->findChildren<QPushButton*>()) {
            QVERIFY2(!pButton->isDefault(), qPrintable(pButton->objectName()));
        }
        // Enter and Space on a focused button press it.
        auto* pClear = Item<QPushButton>(IDC_CLEAR_STATUS);
        QSignalSpy cleared(pClear, &QPushButton::clicked);
        for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Space}) {
            pClear->setFocus();
            QTest::keyClick(pClear, key);
        }
        QCOMPARE(cleared.count(), 2);
        QCOMPARE(ListLines(), QStringList());
        auto* pStart = Item<CXPIconButton>(IDC_START_STOP);
        pStart->setFocus();
        QTest::keyClick(pStart, Qt::Key_Return);
        QCOMPARE(m_pControl->nStarts, 1);
        QCOMPARE(m_pDlg->GetServiceState(), QStringLiteral("Starting..."));
    }

    // The monitor runs in the user's locale; its communication-log lines keep their one form.
    void commLogTimeIgnoresTheLocale() {
        const std::string strCSample = LocaleDateTimeSample();
        if (!UseGermanLocale()) {
            QSKIP("the de_DE.UTF-8 locale cannot be had on this machine");
        }
        const QLocale previous;
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        const bool bGerman = LocaleDateTimeSample() != strCSample;
        QFile::remove(QString::fromStdString(PRSocket::GetCommLogPath()));
        OpenRunning(1, UnusedPort());
        m_pDlg->SendSettingsChanged();
        UseCLocale();
        QLocale::setDefault(previous);
        QVERIFY(bGerman);
        QFile log(QString::fromStdString(PRSocket::GetCommLogPath()));
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QString strText = QString::fromLatin1(log.readAll());
        static const QRegularExpression kLine(
            QStringLiteral("^\\d\\d/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d - Connect Error 111 "
                           "\\(ConnectToAddress\\)\n$"));
        QVERIFY2(kLine.match(strText).hasMatch(), qPrintable(strText));
        const QDateTime stamp =
            QDateTime::fromString(strText.left(17), QStringLiteral("MM/dd/yy HH:mm:ss"));
        QVERIFY2(stamp.isValid(), qPrintable(strText));
    }

    // --- The settings notice's failure paths ---

    void settingsNoticeFailures_data() {
        QTest::addColumn<QByteArray>("reply");  // raw bytes, header included
        QTest::addColumn<QString>("line");
        const auto bytes = [](const std::vector<uint8_t>& v) {
            return QByteArray(reinterpret_cast<const char*>(v.data()), int(v.size()));
        };
        QTest::newRow("echo 1 with more after it")
            << bytes(CFakeCommandPort::Packet({1, 0, 0, 0, 9, 9})) << QString();
        QTest::newRow("echo 0") << bytes(CFakeCommandPort::Packet({0, 0, 0, 0})) << kEchoFailed;
        QTest::newRow("echo 0x101") << bytes(CFakeCommandPort::Packet({1, 1, 0, 0})) << kEchoFailed;
        QTest::newRow("body shorter than the code")
            << bytes(CFakeCommandPort::Packet({1})) << kEchoFailed;
        QTest::newRow("empty body") << bytes(CFakeCommandPort::Packet({})) << kReceiveFailed;
        QTest::newRow("wrong security code")
            << bytes({1, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}) << kReceiveFailed;
        QTest::newRow("closed without a reply") << QByteArray() << kReceiveFailed;
    }
    void settingsNoticeFailures() {
        QFETCH(QByteArray, reply);
        QFETCH(QString, line);
        CFakeCommandPort port(std::vector<uint8_t>(reply.begin(), reply.end()));
        OpenRunning(UnusedPort(), port.Port());
        m_pDlg->SendSettingsChanged();
        QVERIFY(port.Accepted());
        const QStringList queued = TakeQueuedLines();
        QCOMPARE(queued, line.isEmpty() ? QStringList() : QStringList({line}));
    }

    void settingsNoticeOnlyWhileRunning_data() {
        QTest::addColumn<int>("state");
        QTest::addColumn<bool>("clickStart");
        QTest::newRow("not installed (Unknown)") << 0 << false;
        QTest::newRow("Starting...") << int(IServiceControl::kStopped) << true;
        QTest::newRow("Stopping...") << int(IServiceControl::kStopPending) << false;
        QTest::newRow("Paused") << int(IServiceControl::kPaused) << false;
    }
    void settingsNoticeOnlyWhileRunning() {
        QFETCH(int, state);
        QFETCH(bool, clickStart);
        CFakeCommandPort port(CFakeCommandPort::Packet({1, 0, 0, 0}));
        auto pControl = RunningServiceControl();
        pControl->dwState = static_cast<uint32_t>(state);
        if (state == 0) {
            pControl->queryResult = IServiceControl::Result::ServiceOpenFailed;
        }
        Open(std::move(pControl));
        m_pDlg->SetServerPorts(1, port.Port());
        if (clickStart) {
            m_pDlg->OnStartStop();
            QCOMPARE(m_pDlg->GetServiceState(), QStringLiteral("Starting..."));
        }
        TakeQueuedLines();
        m_pDlg->SendSettingsChanged();
        QTest::qWait(100);
        QVERIFY(!port.Accepted());
        QVERIFY(TakeQueuedLines().isEmpty());
    }

    // --- The machine's service manager with a registered service ---

    void notInstalledWithTheRealManagerPollsOnce() {
        const CTempSystemDir dir;
        Open(CreateServiceControl());
        for (int i = 0; i < 3; ++i) {
            m_pDlg->OnTimer(ID_TIMER_SERVICE_POLL);
        }
        m_pDlg->OnTimer(ID_TIMER_STATUS_QUEUE);
        QCOMPARE(ListLines().mid(3), QStringList({kOpenFailed}));
        QCOMPARE(Item<QLineEdit>(IDC_SERVICE_STATUS)->text(), QStringLiteral("Unknown"));
        QVERIFY(!Item<CXPIconButton>(IDC_START_STOP)->isEnabled());
        QVERIFY(!Item<QCheckBox>(IDC_AUTO_START)->isEnabled());
        QVERIFY(!MonitorBox()->isEnabled());
    }

    void realManagerStartsReconfiguresAndStops() {
        if (geteuid() != 0) {
            QSKIP("registering a service in a private system dir is checked as root");
        }
        const CTempSystemDir dir;
        QVERIFY(RegisterFakeService(SERVICE_AUTO_START));
        const QString config = dir.ServiceFolder() + "/config";
        const QString holdStart = dir.ServiceFolder() + "/hold-start";
        struct Killer {
            const CTempSystemDir& d;
            ~Killer() { KillRecordedServiceProcess(d); }
        } killer{dir};

        Open(CreateServiceControl());
        m_pDlg->show();
        QCOMPARE(m_pDlg->GetServiceState(), QStringLiteral("Stopped"));
        QVERIFY(Item<QCheckBox>(IDC_AUTO_START)->isChecked());
        QVERIFY(Item<QCheckBox>(IDC_AUTO_START)->isEnabled());
        QVERIFY(Item<CXPIconButton>(IDC_START_STOP)->isEnabled());

        // Start: the pending text at once; the service holds in start-pending until told.
        QFile(holdStart).open(QIODevice::WriteOnly);
        QTest::mouseClick(Item<CXPIconButton>(IDC_START_STOP), Qt::LeftButton);
        QCOMPARE(Item<QLineEdit>(IDC_SERVICE_STATUS)->text(), QStringLiteral("Starting..."));
        QVERIFY(!Item<CXPIconButton>(IDC_START_STOP)->isEnabled());
        m_pDlg->OnTimer(ID_TIMER_SERVICE_POLL);
        QCOMPARE(m_pDlg->GetServiceState(), QStringLiteral("Starting..."));
        QVERIFY(!Item<CXPIconButton>(IDC_START_STOP)->isEnabled());
        QFile::remove(holdStart);
        QTRY_VERIFY_WITH_TIMEOUT(
            (m_pDlg->OnTimer(ID_TIMER_SERVICE_POLL), m_pDlg->GetServiceState() == "Running"),
            20000);
        QCOMPARE(Item<QLabel>(IDC_START_STOP_LABEL)->text(), QStringLiteral("Stop"));
        QCOMPARE(Item<CXPIconButton>(IDC_START_STOP)->GetButtonIcon().pixmap(16).toImage(),
                 LoadIconResource(IDI_STOP).pixmap(16).toImage());
        QVERIFY(Item<CXPIconButton>(IDC_START_STOP)->isEnabled());
        QVERIFY(MonitorBox()->isEnabled());

        // The start type, both ways, in the service's registration.
        QCOMPARE(ServiceFileValue(config, "StartType"), QStringLiteral("2"));
        QTest::mouseClick(Item<QCheckBox>(IDC_AUTO_START), Qt::LeftButton);
        QCOMPARE(ServiceFileValue(config, "StartType"), QStringLiteral("3"));
        m_pDlg->OnTimer(ID_TIMER_SERVICE_POLL);
        QVERIFY(!Item<QCheckBox>(IDC_AUTO_START)->isChecked());
        QTest::mouseClick(Item<QCheckBox>(IDC_AUTO_START), Qt::LeftButton);
        QCOMPARE(ServiceFileValue(config, "StartType"), QStringLiteral("2"));
        QCOMPARE(ServiceFileValue(config, "BinaryPathName"),
                 QStringLiteral("\"%1/presendo_fake_service\"").arg(PRESENDO_BIN_DIR));

        // Stop.
        QTest::mouseClick(Item<CXPIconButton>(IDC_START_STOP), Qt::LeftButton);
        QCOMPARE(Item<QLineEdit>(IDC_SERVICE_STATUS)->text(), QStringLiteral("Stopping..."));
        QTRY_VERIFY_WITH_TIMEOUT(
            (m_pDlg->OnTimer(ID_TIMER_SERVICE_POLL), m_pDlg->GetServiceState() == "Stopped"),
            20000);
        QCOMPARE(Item<QLabel>(IDC_START_STOP_LABEL)->text(), QStringLiteral("Start"));
        QVERIFY(Item<CXPIconButton>(IDC_START_STOP)->isEnabled());
        QVERIFY(!MonitorBox()->isEnabled());
        QVERIFY(TakeQueuedLines().isEmpty());
    }

    void ordinaryUserMayQueryButNotControl() {
        if (geteuid() != 0) {
            QSKIP("taking another user's ids needs root");
        }
        const CTempSystemDir dir;
        QVERIFY(RegisterFakeService(SERVICE_AUTO_START));
        // A root-owned database that others may read and search but not write.
        for (const QString& folder : {dir.Dir() + "/services", dir.ServiceFolder()}) {
            QVERIFY(chmod(folder.toLocal8Bit().constData(), 0755) == 0);
        }
        Open(std::make_unique<CServiceControlAsUser>(65534, 65534));
        m_pDlg->show();
        QCOMPARE(m_pDlg->GetServiceState(), QStringLiteral("Stopped"));
        QVERIFY(m_pDlg->IsFirstPollDone());
        TakeQueuedLines();

        QTest::mouseClick(Item<CXPIconButton>(IDC_START_STOP), Qt::LeftButton);
        QCOMPARE(TakeQueuedLines(), QStringList({kOpenFailed, kNeedAdmin}));
        QCOMPARE(Item<QLineEdit>(IDC_SERVICE_STATUS)->text(), QStringLiteral("Starting..."));
        QVERIFY(!Item<CXPIconButton>(IDC_START_STOP)->isEnabled());
        QCOMPARE(ServiceFileValue(dir.ServiceFolder() + "/status", "CurrentState").toInt() > 1,
                 false);
        m_pDlg->OnTimer(ID_TIMER_SERVICE_POLL);
        QCOMPARE(m_pDlg->GetServiceState(), QStringLiteral("Stopped"));
        QVERIFY(Item<CXPIconButton>(IDC_START_STOP)->isEnabled());

        // Changing the start type is refused too, and the box flips back.
        QTest::mouseClick(Item<QCheckBox>(IDC_AUTO_START), Qt::LeftButton);
        QVERIFY(Item<QCheckBox>(IDC_AUTO_START)->isChecked());
        QCOMPARE(TakeQueuedLines(), QStringList({kOpenFailed, kNeedAdmin}));
        QCOMPARE(ServiceFileValue(dir.ServiceFolder() + "/config", "StartType"),
                 QStringLiteral("2"));
    }
};

int RunServiceMonitorTests(int argc, char** argv) {
    ServiceMonitorTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "ServiceMonitorTest.moc"
