"""The MySQL driver under the name the manager looks it up by: type "mysql" gives `Mysql_Driver`."""

from Torvelo.database.driver.wendrake import Wendrake

Mysql_Driver = Wendrake
