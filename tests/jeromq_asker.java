// A REQ client of JeroMQ's (0.3.x speaks ZMTP 2.0, as older servers and
// clients do) for the tests of corvane-dev-server: asks back to back, for
// the milliseconds given, to delete users "j0", "j1"... that do not exist,
// each reply checked to name its own user, and says how many were answered
// and how often the connection ended meanwhile.
// Run from its source: java -cp jeromq.jar jeromq_asker.java ENDPOINT MILLIS
import org.zeromq.ZMQ;

public class JeromqAsker {
    public static void main(String[] args) {
        final String endpoint = args[0];
        final long millis = Long.parseLong(args[1]);
        ZMQ.Context context = ZMQ.context(1);
        ZMQ.Socket requester = context.socket(ZMQ.REQ);
        requester.setReceiveTimeOut(5000);
        requester.setLinger(0);
        requester.monitor("inproc://asker-events", ZMQ.EVENT_DISCONNECTED);
        ZMQ.Socket events = context.socket(ZMQ.PAIR);
        events.connect("inproc://asker-events");
        requester.connect(endpoint);
        final long until = System.currentTimeMillis() + millis;
        int sent = 0;
        int answered = 0;
        while (System.currentTimeMillis() < until) {
            final String name = "j" + sent;
            requester.send("{\"command\":\"deleteUser\",\"username\":\"" + name
                           + "\",\"role\":\"admin\"}");
            ++sent;
            final String reply = requester.recvStr();
            if (reply == null) {
                System.out.println("no reply to " + name);
                break;
            }
            if (!reply.contains("\\\"" + name + "\\\"")) {
                System.out.println("a reply to " + name + " that is not its own: " + reply);
                break;
            }
            ++answered;
            try {
                Thread.sleep(2);
            } catch (InterruptedException e) {
                break;
            }
        }
        int disconnected = 0;
        while (ZMQ.Event.recv(events, ZMQ.DONTWAIT) != null) {
            ++disconnected;
        }
        System.out.println("sent " + sent + " answered " + answered + " disconnected " + disconnected);
        events.close();
        requester.close();
        context.term();
    }
}
