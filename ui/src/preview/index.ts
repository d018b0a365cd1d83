// The sample data of each area of the interface, one import per area.
import "./frame";
import "./screens";
import "./chat";
import "./settings";
