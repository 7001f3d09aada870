// What the end-to-end tests ask of jTDS against messim, each answer printed
// on a line of its own as "name: value" for the test to read: the catalog
// through DatabaseMetaData, a prepared statement, a procedure call with a
// return status and OUT parameters, and datetime parameters and columns.
// Run as a single source file: java -cp jtds.jar JtdsClient.java HOST PORT USER PASSWORD DATABASE
import java.sql.CallableStatement;
import java.sql.Connection;
import java.sql.DatabaseMetaData;
import java.sql.DriverManager;
import java.sql.PreparedStatement;
import java.sql.ResultSet;
import java.sql.SQLException;
import java.sql.Statement;
import java.sql.Timestamp;
import java.sql.Types;
import java.util.ArrayList;
import java.util.List;

public class JtdsClient {
    public static void main(String[] args) throws Exception {
        Class.forName("net.sourceforge.jtds.jdbc.Driver");
        String url = "jdbc:jtds:sqlserver://" + args[0] + ":" + args[1] + "/" + args[4];
        try (Connection conn = DriverManager.getConnection(url, args[2], args[3])) {
            metadata(conn);
            prepared(conn);
            call(conn);
            timestamps(conn);
        }
    }

    static void print(String name, Object value) {
        System.out.println(name + ": " + value);
    }

    static void metadata(Connection conn) throws SQLException {
        DatabaseMetaData md = conn.getMetaData();
        print("product", md.getDatabaseProductName() + " " + md.getDatabaseProductVersion());
        int tables = 0;
        try (ResultSet rs = md.getTables(null, null, "%", new String[] {"TABLE"})) {
            while (rs.next()) tables++;
        }
        print("tables", tables);
        List<String> procedures = new ArrayList<>();
        try (ResultSet rs = md.getProcedures(null, null, "usp%")) {
            while (rs.next()) procedures.add(rs.getString("PROCEDURE_SCHEM") + "." + rs.getString("PROCEDURE_NAME"));
        }
        print("procedures", String.join(",", procedures));
        List<String> columns = new ArrayList<>();
        try (ResultSet rs = md.getProcedureColumns(null, null, "uspGetUnitInfo", "%")) {
            while (rs.next()) columns.add(rs.getString("COLUMN_NAME") + "/" + rs.getInt("COLUMN_TYPE"));
        }
        print("procedure columns", String.join(",", columns));
    }

    static void prepared(Connection conn) throws SQLException {
        try (PreparedStatement ps = conn.prepareStatement("SELECT ? + 1, ?")) {
            ps.setInt(1, 41);
            ps.setString(2, "装配");
            try (ResultSet rs = ps.executeQuery()) {
                rs.next();
                print("prepared", rs.getInt(1) + " " + rs.getString(2));
            }
        }
    }

    static void call(Connection conn) throws SQLException {
        try (CallableStatement cs = conn.prepareCall("{? = call dbo.uspGetUnitInfo(?, ?, ?, ?, ?, ?)}")) {
            cs.registerOutParameter(1, Types.INTEGER);
            cs.setString(2, "DEMO0003");
            cs.setString(3, "装配");
            cs.setString(4, "张三");
            cs.setString(5, "L1");
            cs.registerOutParameter(6, Types.VARCHAR);  // jTDS has no NVARCHAR; its strings go as nvarchar
            cs.registerOutParameter(7, Types.INTEGER);
            cs.execute();
            print("call status", cs.getInt(1));
            print("call return", cs.getInt(7));
            print("call text", cs.getString(6));
        }
    }

    static void timestamps(Connection conn) throws SQLException {
        Timestamp sent = Timestamp.valueOf("2024-03-01 13:45:30.997");
        try (PreparedStatement ps = conn.prepareStatement("SELECT ?, CONVERT(varchar(23), ?, 121)")) {
            ps.setTimestamp(1, sent);
            ps.setTimestamp(2, sent);
            try (ResultSet rs = ps.executeQuery()) {
                rs.next();
                print("timestamp back", rs.getTimestamp(1));
                print("timestamp equal", sent.equals(rs.getTimestamp(1)));
                print("timestamp text", rs.getString(2));
                print("timestamp column", rs.getMetaData().getColumnTypeName(1));
            }
        }
        try (Statement st = conn.createStatement();
             ResultSet rs = st.executeQuery("SELECT GETDATE(), NEWID(), SYSDATETIME(), CAST('2024-03-01' AS date)")) {
            rs.next();
            print("getdate column", rs.getMetaData().getColumnTypeName(1));
            print("getdate year ok", rs.getTimestamp(1).toLocalDateTime().getYear() >= 2024);
            print("newid column", rs.getMetaData().getColumnTypeName(2));
            print("newid length", rs.getString(2).length());
            print("sysdatetime column", rs.getMetaData().getColumnTypeName(3));
            print("date text", rs.getString(4));
        }
    }
}
